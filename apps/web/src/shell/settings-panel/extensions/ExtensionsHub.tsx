// The extensions hub: one nested dialog with the market, skills, MCP servers and the local catalogue.
import { Dialog } from '@quor/ui';
import { CatalogTab } from './CatalogTab';
import { LocalCatalogTab } from './LocalCatalogTab';
import { McpTab } from './McpTab';
import { SkillsTab } from './SkillsTab';

export type HubTab = 'catalog' | 'skills' | 'mcp' | 'local';

const TABS: readonly { id: HubTab; label: string; hint: string }[] = [
  { id: 'catalog', label: 'Каталог', hint: 'Навыки, MCP-серверы и плагины для установки' },
  { id: 'skills', label: 'Навыки', hint: 'Установленные инструкции агента' },
  { id: 'mcp', label: 'MCP', hint: 'Внешние инструменты, подключённые к агенту' },
  { id: 'local', label: 'Локальные', hint: 'Локальный каталог — опубликованное на этой машине' },
];

export function ExtensionsHub({
  tab,
  onTab,
  onClose,
}: {
  tab: HubTab | null;
  onTab: (tab: HubTab) => void;
  onClose: () => void;
}) {
  return (
    <Dialog open={tab !== null} onClose={onClose} title="Расширения" width={1000} layer="nested">
      {tab !== null ? (
        <div className="quor-ext-hub" data-hub-tab={tab}>
          <nav className="quor-ext-hub__tabs" aria-label="Разделы расширений">
            {TABS.map((t) => (
              <button
                key={t.id}
                type="button"
                className={t.id === tab ? 'quor-ext-hub__tab is-active' : 'quor-ext-hub__tab'}
                aria-current={t.id === tab ? 'page' : undefined}
                title={t.hint}
                onClick={() => onTab(t.id)}
              >
                {t.label}
              </button>
            ))}
          </nav>
          <div className={tab === 'local' ? 'quor-ext-hub__body quor-ext-hub__body--short' : 'quor-ext-hub__body'}>
            {tab === 'catalog' ? (
              <CatalogTab />
            ) : tab === 'skills' ? (
              <SkillsTab />
            ) : tab === 'mcp' ? (
              <McpTab />
            ) : (
              <LocalCatalogTab />
            )}
          </div>
        </div>
      ) : null}
    </Dialog>
  );
}
