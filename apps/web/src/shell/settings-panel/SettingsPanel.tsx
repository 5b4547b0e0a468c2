// The settings panel: the section navigation on the left and the one current section on the right.
import { lazy, Suspense, useEffect, useMemo, useRef, useState } from 'react';
import { useSettings } from '../app-state/contexts';
import { SETTINGS_SECTIONS, type SettingsSection } from '../shellEvents';
import { SectionHeader } from './layout';
import { PanelDepsContext, defaultPanelDeps, type SettingsPanelDeps } from './panelDeps';
import { ProvidersSection } from './providers/ProvidersSection';
import { AgentsSection } from './agents/AgentsSection';
import { DataSection } from './data/DataSection';
import { ExtensionsSection } from './extensions/ExtensionsSection';
import { SectionIcon } from './sectionIcons';
import { AccessSection } from './sections/AccessSection';
import { HelpSection } from './sections/HelpSection';
import { InputSection } from './sections/InputSection';
import { ModelsSection } from './sections/ModelsSection';
import { SupportSection } from './sections/SupportSection';
import './settingsPanel.css';

const ReportDialog = lazy(() => import('../report-dialog/ReportDialog'));
const LocalCatalogTool = lazy(() => import('./local-catalog/LocalCatalogTool'));

export { SETTINGS_SECTIONS };

const LABELS: Record<SettingsSection, string> = {
  models: 'Модели',
  providers: 'Провайдеры',
  access: 'Доступ',
  input: 'Ввод',
  extensions: 'Интеграции',
  agents: 'Агенты',
  data: 'Данные',
  support: 'Поддержка',
  help: 'Справка',
};

const GROUPS: readonly { label: string; sections: readonly SettingsSection[] }[] = [
  { label: 'Работа агента', sections: ['models', 'providers', 'agents', 'access', 'extensions'] },
  { label: 'Приложение', sections: ['input', 'data'] },
  { label: 'Помощь', sections: ['support', 'help'] },
];

function validSection(value: unknown): SettingsSection {
  return typeof value === 'string' && (SETTINGS_SECTIONS as readonly string[]).includes(value)
    ? (value as SettingsSection)
    : 'models';
}

export interface SettingsPanelProps {
  initialSection?: SettingsSection | string;
  /** The drawer titles the panel itself; a panel on its own page shows its own heading. */
  inDrawer?: boolean;
  deps?: Partial<SettingsPanelDeps>;
}

export default function SettingsPanel({ initialSection, inDrawer = true, deps }: SettingsPanelProps) {
  const [section, setSection] = useState<SettingsSection>(() => validSection(initialSection));
  const [reportOpen, setReportOpen] = useState(false);
  const [catalogOpen, setCatalogOpen] = useState(false);
  const [panelDeps] = useState<SettingsPanelDeps>(() => ({ ...defaultPanelDeps(), ...deps }));
  const content = useRef<HTMLDivElement>(null);
  const hub = useSettings();

  useEffect(() => {
    setSection(validSection(initialSection));
  }, [initialSection]);
  useEffect(() => {
    content.current?.scrollTo?.({ top: 0 });
  }, [section]);

  const body = useMemo(() => {
    switch (section) {
      case 'models':
        return <ModelsSection onShowProviders={() => setSection('providers')} />;
      case 'providers':
        return <ProvidersSection />;
      case 'access':
        return <AccessSection />;
      case 'input':
        return <InputSection />;
      case 'support':
        return <SupportSection onOpenReport={() => setReportOpen(true)} onOpenCatalog={() => setCatalogOpen(true)} />;
      case 'help':
        return <HelpSection />;
      case 'data':
        return <DataSection />;
      case 'agents':
        return <AgentsSection />;
      case 'extensions':
        return <ExtensionsSection />;
      default:
        return <SectionHeader title={LABELS[section]} />;
    }
  }, [section]);

  return (
    <PanelDepsContext.Provider value={panelDeps}>
      <div className="quor-settings" data-panel="settings" data-section={section}>
        {inDrawer ? null : <h1 className="quor-settings__title">Настройки</h1>}
        <div className="quor-settings__body">
          <nav className="quor-settings__nav" aria-label="Разделы настроек">
            {GROUPS.map((group) => (
              <div key={group.label} className="quor-settings__group">
                <div className="quor-settings__group-label">{group.label}</div>
                {group.sections.map((id) => (
                  <button
                    key={id}
                    type="button"
                    className={id === section ? 'quor-settings__nav-item is-active' : 'quor-settings__nav-item'}
                    aria-current={id === section ? 'page' : undefined}
                    onClick={() => setSection(id)}
                  >
                    <SectionIcon id={id} />
                    <span>{LABELS[id]}</span>
                    {id === 'agents' ? <span className="quor-settings__count">{hub.agents.length}</span> : null}
                  </button>
                ))}
              </div>
            ))}
          </nav>
          <div ref={content} className="quor-settings__content">
            {body}
          </div>
        </div>
        {catalogOpen ? (
          <Suspense fallback={null}>
            <LocalCatalogTool open={catalogOpen} onClose={() => setCatalogOpen(false)} />
          </Suspense>
        ) : null}
        {reportOpen ? (
          <Suspense fallback={null}>
            <ReportDialog open={reportOpen} onClose={() => setReportOpen(false)} />
          </Suspense>
        ) : null}
      </div>
    </PanelDepsContext.Provider>
  );
}
