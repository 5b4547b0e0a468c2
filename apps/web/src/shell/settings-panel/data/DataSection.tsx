// The data section: usage statistics and what they contain, the diagnostics, the data archive and the
// reset of this device's data.
import { useState } from 'react';
import { Badge, Switch } from '@quor/ui';
import { telemetryStatusText } from '../../../daemon/settingsClients';
import { useSettings } from '../../app-state/contexts';
import { Note, PreferenceRow, SectionHeader, SettingsCard } from '../layout';
import { messageOf, usePanelDeps } from '../panelDeps';
import { DiagnosticsPanel } from './DiagnosticsPanel';
import { ExportImportPanel } from './ExportImportPanel';
import { ResetPanel } from './ResetPanel';
import { useDaemonStatus } from './useDaemonStatus';

export const PRIVACY_STATISTICS_URL = 'https://plenara.dev/privacy#usage-statistics';

export function DataSection() {
  const hub = useSettings();
  const { openExternal, isSignedIn } = usePanelDeps();
  const daemon = useDaemonStatus(true);
  const [policyError, setPolicyError] = useState<string | null>(null);
  const signedIn = hub.authMode === 'account' || isSignedIn();
  const unknown = daemon.status === null;

  return (
    <div className="quor-settings-section" data-section="data">
      <SectionHeader title="Данные" description="Диагностика, экспорт, импорт и сброс данных этого устройства." />
      <p className="quor-settings-intro">
        Эти разделы работают с данными этого устройства: диагностика показывает, что приложение делает сейчас, экспорт
        сохраняет ваши данные в файл, импорт возвращает их обратно, а сброс удаляет локальные записи. Секреты — ключи
        API, токены и пароли — в экспорт не попадают.
      </p>
      <SettingsCard>
        <PreferenceRow
          label={
            <>
              Отправлять статистику использования {unknown ? <Badge variant="warning">демон не отвечает</Badge> : null}
            </>
          }
          description="Помогает понять, сколько установок работает, на каких версиях и системах, и какие навыки и MCP используются. Без IP-адреса, имён компьютера и пользователя, путей, проектов, переписки и промптов. При выключении демон отправит одно сообщение об отказе, и сервер удалит запись об этом устройстве."
          control={({ labelId, descriptionId }) => (
            <Switch
              checked={daemon.status?.enabled === true}
              disabled={unknown || daemon.saving !== null}
              aria-labelledby={labelId}
              aria-describedby={descriptionId}
              onChange={daemon.setEnabled}
            />
          )}
        />
        <PreferenceRow
          label="Связывать устройство с моим аккаунтом"
          description="Если вы вошли в аккаунт, вместе со статистикой уходит токен аккаунта: сервер связывает это устройство с аккаунтом и хранит его id, почту и имя, а администраторы консоли видят их рядом с устройством — чтобы знать, чьи это установки, и помогать с поддержкой. Выключите — статистика пойдёт без аккаунта, а демон сразу забудет токен."
          control={({ labelId, descriptionId }) => (
            <Switch
              checked={daemon.linkAccount}
              aria-labelledby={labelId}
              aria-describedby={descriptionId}
              onChange={daemon.setLinkAccount}
            />
          )}
        />
        <Note tone="status">
          {daemon.saveError ??
            telemetryStatusText(daemon.status, daemon.loadError, { linkAccount: daemon.linkAccount, signedIn })}
        </Note>
      </SettingsCard>

      <details className="quor-settings-card">
        <summary>Что именно отправляется</summary>
        <ul>
          <li>
            Случайный идентификатор установки и хеш идентификатора компьютера (сам идентификатор компьютера не покидает
            устройство).
          </li>
          <li>
            Версия приложения, ОС и её версия, архитектура, модель процессора, число ядер, объём памяти, язык и часовой
            пояс.
          </li>
          <li>
            Сколько задач выполняется и запущено, сколько минут работает демон; список установленных навыков, MCP и
            плагинов из каталога.
          </li>
          <li>
            Если вы вошли в аккаунт и включено «Связывать устройство с моим аккаунтом» — токен аккаунта. По нему сервер
            связывает устройство с аккаунтом и хранит id, почту и имя аккаунта (сам токен не хранится); администраторы
            консоли видят их рядом с устройством. Поэтому статистика с привязкой — не анонимная. Выключите привязку, и
            сигналы пойдут без аккаунта; уже сохранённую на сервере связь удаляет выключение статистики.
          </li>
        </ul>
        <p className="quor-settings-help">
          Не отправляются и не хранятся: IP-адрес, имена компьютера и пользователя ОС, пути к файлам, проекты,
          переписка, промпты и ответы моделей, ключи. Сигнал уходит при запуске демона, раз в 5 минут и при выходе.
        </p>
        <p className="quor-settings-help">
          Полный текст — в{' '}
          <button
            type="button"
            className="quor-link-button"
            title="Политика конфиденциальности, раздел «Статистика использования»"
            aria-label="Политика конфиденциальности, раздел «Статистика использования»"
            onClick={() => {
              setPolicyError(null);
              openExternal(PRIVACY_STATISTICS_URL).catch((error: unknown) =>
                setPolicyError(`Не удалось открыть: ${messageOf(error) || 'демон не ответил'}`),
              );
            }}
          >
            политике данных
          </button>
        </p>
        {policyError ? <Note tone="alert">{policyError}</Note> : null}
      </details>

      <DiagnosticsPanel />
      <ExportImportPanel />
      <ResetPanel />
    </div>
  );
}
