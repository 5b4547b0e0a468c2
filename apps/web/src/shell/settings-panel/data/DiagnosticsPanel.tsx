// The diagnostics panel: the facts of this page, the page's diagnostic log and its recent errors, and
// one copyable text of all of it.
import { useCallback, useEffect, useState } from 'react';
import { Button } from '@quor/ui';
import {
  DIAGNOSTICS_MAX_ENTRIES,
  clearDiagnostics,
  formatDiagnosticLine,
  listDiagnostics,
  onDiagnosticsChange,
  recentDiagnosticErrors,
} from '../../../daemon/diagnostics';
import { apiAddressLabel, resolveDaemonService } from '../../../daemon/endpoints';
import { isHostWebview } from '../../services/bridge';
import { useSettings } from '../../app-state/contexts';
import { appVersion, appVersionLine } from '../../reports/environment';
import { SettingsCard, useCopyLine } from '../layout';
import { usePanelDeps } from '../panelDeps';
import { PAIRING_STORAGE_KEY } from '../../../companion/pairingStore';
import {
  VERSION_SOURCE,
  diagnosticsText,
  pairingKindLabel,
  platformOf,
  runtimeOf,
  storageKindLabel,
  type DiagnosticFacts,
} from './diagnosticsFacts';

function collect(hub: ReturnType<typeof useSettings>, lastSession: string | null): DiagnosticFacts {
  const userAgent = typeof navigator === 'undefined' ? '' : navigator.userAgent;
  const inShell = isHostWebview();
  const storage = hub.sessionStorage;
  const daemon = resolveDaemonService().value;
  return {
    appVersion: appVersion(),
    platform: platformOf(userAgent, inShell),
    userAgent,
    runtime: runtimeOf(userAgent, inShell),
    storageKind: storage.kind === 'file' || storage.kind === 'local-storage' ? storage.kind : 'unknown',
    storageHome: storage.home,
    storageReason: storage.reason,
    authMode: hub.authMode,
    apiOrigin: apiAddressLabel(),
    daemonAddress: daemon === null ? null : daemon || apiAddressLabel(''),
    pairingKey: PAIRING_STORAGE_KEY,
    pairingKind: inShell ? 'file' : 'localStorage',
    pairingReason: null,
    sessionId: lastSession,
    entries: listDiagnostics(),
    errors: recentDiagnosticErrors(),
  };
}

export function DiagnosticsPanel() {
  const hub = useSettings();
  const { store } = usePanelDeps();
  const read = useCallback(() => collect(hub, store.getLastLocation()?.sessionId ?? null), [hub, store]);
  const [facts, setFacts] = useState<DiagnosticFacts>(read);
  const { copy, line: copyLine } = useCopyLine(
    'Текст диагностики скопирован',
    'Буфер обмена недоступен — выделите текст вручную',
  );
  useEffect(() => {
    setFacts(read());
    return onDiagnosticsChange(() => setFacts(read()));
  }, [read]);

  const text = diagnosticsText(facts);
  const rows: [string, string, string | undefined, boolean?][] = [
    ['Платформа', facts.platform, facts.userAgent],
    ['Среда', facts.runtime, undefined],
    [
      'Хранилище сессий',
      `${storageKindLabel(facts.storageKind)} — ${facts.storageHome ?? 'не настроено'}`,
      facts.storageReason ?? undefined,
    ],
    ['Аккаунт', facts.authMode === 'account' ? 'аккаунт' : 'гость', undefined],
    ['API', facts.apiOrigin, undefined, true],
    ['Демон', facts.daemonAddress ?? 'не настроено', undefined, facts.daemonAddress !== null],
    ['Сопряжение', pairingKindLabel(facts.pairingKind), facts.pairingReason ?? undefined],
    ['Хранилище пары', facts.pairingKey, undefined, true],
    ['Сессия', facts.sessionId ?? '', undefined, true],
  ];

  return (
    <SettingsCard title="Диагностика" label="Диагностика">
      <p className="quor-settings-help">
        {appVersionLine(facts.appVersion)} · Источник версии:{' '}
        <code className="quor-settings-mono">{VERSION_SOURCE}</code>
      </p>
      <dl className="quor-diagnostics-facts">
        {rows.map(([label, value, hint, mono]) => (
          <div key={label} className="quor-diagnostics-fact" title={hint}>
            <dt>{label}</dt>
            <dd className={mono ? 'quor-settings-mono' : undefined}>
              {value && value.trim() !== '' ? value : 'нет данных'}
            </dd>
          </div>
        ))}
      </dl>
      <div className="quor-settings-card__head">
        <h4 className="quor-settings-card__title">Журнал сессии</h4>
        <div className="quor-provider-card__actions">
          <Button variant="ghost" size="sm" onClick={() => setFacts(read())}>
            Обновить
          </Button>
          <Button
            variant="ghost"
            size="sm"
            onClick={() => {
              clearDiagnostics();
              setFacts(read());
            }}
          >
            Очистить журнал
          </Button>
        </div>
      </div>
      <p className="quor-settings-help">
        Записей: {facts.entries.length} из {DIAGNOSTICS_MAX_ENTRIES}. Журнал живёт только до перезагрузки страницы.
      </p>
      <pre className="quor-diagnostics-log" aria-label="Журнал сессии">
        {facts.entries.length > 0 ? facts.entries.map(formatDiagnosticLine).join('\n') : 'нет данных'}
      </pre>
      <h4 className="quor-settings-card__title">Последние ошибки</h4>
      <pre className="quor-diagnostics-log" aria-label="Последние ошибки">
        {facts.errors.length > 0 ? facts.errors.map(formatDiagnosticLine).join('\n') : 'нет данных'}
      </pre>
      <label className="quor-field">
        <span className="quor-field__label">Текст диагностики</span>
        <textarea className="quor-input quor-input--mono" readOnly rows={8} value={text} />
      </label>
      <div className="quor-provider-card__actions">
        <Button
          variant="secondary"
          size="sm"
          aria-label="Скопировать диагностику"
          title="Скопировать диагностику"
          onClick={() => void copy(text)}
        >
          Копировать
        </Button>
      </div>
      {copyLine}
    </SettingsCard>
  );
}
