// The support section: the problem report, the administrator console for admins, the local catalog tool.
import { useState } from 'react';
import { Button } from '@quor/ui';
import { useSettings } from '../../app-state/contexts';
import { Note, PreferenceRow, SectionHeader, SettingsCard } from '../layout';
import { messageOf, usePanelDeps } from '../panelDeps';

export function isAdminRole(role: unknown): boolean {
  return typeof role === 'string' && role.trim().toLowerCase() === 'admin';
}

export function SupportSection({
  onOpenReport,
  onOpenCatalog,
}: {
  onOpenReport: () => void;
  onOpenCatalog?: () => void;
}) {
  const { user } = useSettings();
  const { openExternal, adminConsoleUrl } = usePanelDeps();
  const [adminError, setAdminError] = useState<string | null>(null);

  const openAdmin = async () => {
    setAdminError(null);
    try {
      await openExternal(adminConsoleUrl());
    } catch (error) {
      setAdminError(`Админ-консоль не открылась: ${messageOf(error) || 'не удалось открыть браузер'}`);
    }
  };

  return (
    <div className="quor-settings-section" data-section="support">
      <SectionHeader title="Поддержка" description="Сообщить о проблеме и открыть инструменты администратора." />
      <SettingsCard>
        <PreferenceRow
          label="Сообщить о проблеме"
          description="Ошибка, issue или идея — уйдёт локальному администратору"
          control={
            <Button variant="secondary" size="sm" onClick={onOpenReport}>
              Открыть
            </Button>
          }
        />
        {isAdminRole(user?.role) ? (
          <PreferenceRow
            label="Админ-консоль"
            description="Статистика установок и устройств, раздача навыков и MCP, модерация. Открывается во внешнем браузере; вход — аккаунтом администратора."
            control={
              <Button
                variant="secondary"
                size="sm"
                aria-label="Открыть админ-консоль в браузере"
                title="Открыть админ-консоль в браузере"
                onClick={() => void openAdmin()}
              >
                Браузер ↗
              </Button>
            }
          />
        ) : null}
        {adminError ? <Note tone="alert">{adminError}</Note> : null}
        {onOpenCatalog ? (
          <PreferenceRow
            label="Локальный каталог (разработка)"
            description="Инструмент разработчика: публикация в каталог этого демона и разбор отчётов о проблемах (нужен ключ администратора демона)."
            control={
              <Button variant="secondary" size="sm" onClick={onOpenCatalog}>
                Открыть
              </Button>
            }
          />
        ) : null}
      </SettingsCard>
    </div>
  );
}
