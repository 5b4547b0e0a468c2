// The integrations section: the extensions hub and its shortcuts, the read-only inventory and the
// daemon's automatic updates of installed extensions.
import { lazy, Suspense, useState } from 'react';
import { Badge, Button, Switch } from '@quor/ui';
import { useSettings } from '../../app-state/contexts';
import { Note, PreferenceRow, SectionHeader, SettingsCard } from '../layout';
import { useDaemonStatus } from '../data/useDaemonStatus';
import { ExtensionsHub, type HubTab } from './ExtensionsHub';
import { Inventory } from './Inventory';
import './extensions.css';

const RemindersDialog = lazy(() => import('./RemindersDialog').then((m) => ({ default: m.ScheduleSettingsPanel })));

const SHORTCUTS: readonly { tab: HubTab; title: string; hint?: string; text: string }[] = [
  { tab: 'skills', title: 'Навыки', text: 'Установленные инструкции агента.' },
  { tab: 'mcp', title: 'MCP', hint: 'MCP-серверы', text: 'Подключённые внешние инструменты.' },
  { tab: 'local', title: 'Локальные', hint: 'Локальный каталог', text: 'Опубликованное на этой машине.' },
];

export function ExtensionsSection() {
  const [hubTab, setHubTab] = useState<HubTab | null>(null);
  const [inventoryOpen, setInventoryOpen] = useState(false);
  const [remindersOpen, setRemindersOpen] = useState(false);
  const { currentSessionId } = useSettings();
  const daemon = useDaemonStatus(true);
  const unknown = daemon.status === null;
  const alert = daemon.saveError ?? (daemon.loadError ? `Настройка не прочитана: ${daemon.loadError}` : null);

  return (
    <div className="quor-settings-section" data-section="extensions">
      <SectionHeader
        title="Интеграции"
        description="Подключайте внешние инструменты, управляйте навыками и открывайте реальный список того, что уже установлено."
      />
      <div className="quor-ext-cards-grid">
        <section className="quor-settings-card quor-ext-hero" title="Каталог расширений" aria-label="Расширения">
          <h3 className="quor-settings-card__title">Расширения</h3>
          <p className="quor-settings-help">
            Навыки, MCP-серверы и плагины — найдите и установите в один клик. Подпись и контрольная сумма проверяются до
            установки.
          </p>
          <div>
            <Button variant="primary" onClick={() => setHubTab('catalog')}>
              Открыть
            </Button>
          </div>
        </section>
        {SHORTCUTS.map((s) => (
          <button
            key={s.tab}
            type="button"
            className="quor-settings-card quor-ext-shortcut"
            title={s.hint}
            onClick={() => setHubTab(s.tab)}
          >
            <span className="quor-settings-card__title">{s.title}</span>
            <span className="quor-settings-help">{s.text}</span>
          </button>
        ))}
      </div>

      <details
        className="quor-settings-card"
        open={inventoryOpen}
        onToggle={(e) => setInventoryOpen((e.target as HTMLDetailsElement).open)}
      >
        <summary>Подробная опись установленного</summary>
        {inventoryOpen ? <Inventory /> : null}
      </details>

      <SettingsCard>
        <PreferenceRow
          label={
            <>
              Автообновление навыков и MCP{' '}
              {unknown ? (
                <span title="Локальный демон не отвечает — состояние прочитать нельзя, тумблер заблокирован">
                  <Badge variant="warning">демон не отвечает</Badge>
                </span>
              ) : null}
            </>
          }
          description="Демон при запуске и раз в 30 минут проверяет каталог и сам ставит новые версии установленных навыков и MCP-серверов — только после проверки подписи и контрольной суммы; предыдущая версия сохраняется для отката. Рекомендуемые навыки ставятся сами, MCP-серверы и плагины — только с вашего согласия, как и обновление, которое меняет команду запуска."
          control={({ labelId, descriptionId }) => (
            <Switch
              checked={daemon.status?.autoUpdate === true}
              disabled={unknown || daemon.saving !== null}
              aria-labelledby={labelId}
              aria-describedby={descriptionId}
              onChange={daemon.setAutoUpdate}
            />
          )}
        />
        {alert ? <Note tone="alert">{alert}</Note> : null}
      </SettingsCard>

      <SettingsCard>
        <PreferenceRow
          label="Напоминания"
          description="Отложенные напоминания сессии: доставляются обычным сообщением в живую сессию"
          control={
            <Button
              size="sm"
              aria-label="Открыть напоминания"
              title="Открыть напоминания"
              onClick={() => setRemindersOpen(true)}
            >
              Открыть
            </Button>
          }
        />
      </SettingsCard>
      {remindersOpen ? (
        <Suspense fallback={null}>
          {/* An open session is live here: its due reminders are delivered while it stays open. */}
          <RemindersDialog
            open={remindersOpen}
            onClose={() => setRemindersOpen(false)}
            sessionId={currentSessionId}
            live={currentSessionId !== null}
          />
        </Suspense>
      ) : null}

      <ExtensionsHub tab={hubTab} onTab={setHubTab} onClose={() => setHubTab(null)} />
    </div>
  );
}
