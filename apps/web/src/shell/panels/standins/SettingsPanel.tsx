// Stands in for the settings panel inside the settings sheet; it opens on the requested section.
import { EmptyState, Icon } from '@quor/ui';
import type { SettingsSection } from '../../shellEvents';

const TITLES: Record<SettingsSection, string> = {
  models: 'Модели',
  providers: 'Провайдеры',
  access: 'Доступ',
  input: 'Ввод',
  extensions: 'Расширения',
  agents: 'Агенты',
  data: 'Данные',
  support: 'Поддержка',
  help: 'Справка',
};

export default function SettingsPanel({ initialSection }: { initialSection: SettingsSection }) {
  return (
    <div className="panel-standin" data-panel="settings" data-section={initialSection}>
      <EmptyState icon={<Icon name="server" size={26} />} title={TITLES[initialSection]} description="Раздел настроек." />
    </div>
  );
}
