// The reset of this browser's local data: what goes and what stays, a confirmation, then the removal,
// after which the page reloads so that nothing still in memory writes the data back.
import { useEffect, useId, useState } from 'react';
import { Button } from '@quor/ui';
import { SettingsCard } from '../layout';
import { usePanelDeps } from '../panelDeps';
import { clearResetReport, pendingResetReport, stashResetReport } from '../resetReport';
import { KEPT_TEXTS, resetReportText, resetTargets, runReset, storageUsable, type ResetRow } from './reset';

function Targets({ rows }: { rows: readonly ResetRow[] }) {
  if (rows.length === 0) return <p className="quor-settings-help">Удалять нечего: локальных данных нет.</p>;
  return (
    <ul className="quor-settings-commands">
      {rows.map((row) => (
        <li key={row.key}>
          <span>{row.label}</span> <code>{row.key}</code>
        </li>
      ))}
    </ul>
  );
}

function Kept() {
  return (
    <ul className="quor-reset-kept">
      {KEPT_TEXTS.map((t) => (
        <li key={t}>{t}</li>
      ))}
    </ul>
  );
}

export function ResetPanel() {
  const { resetDeps, reload } = usePanelDeps();
  // Read while rendering, removed once shown: a render that React throws away (a suspended or interrupted
  // one) would otherwise take the report with it.
  const [report] = useState<string | null>(pendingResetReport);
  useEffect(() => {
    if (report !== null) clearResetReport();
  }, [report]);
  const [targets, setTargets] = useState<ResetRow[] | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [agreed, setAgreed] = useState(false);
  const [running, setRunning] = useState(false);
  const checkId = useId();
  const deps = resetDeps();
  const usable = storageUsable(deps.storage);

  useEffect(() => {
    let live = true;
    void resetTargets(deps).then((rows) => {
      if (live) setTargets(rows);
    });
    return () => {
      live = false;
    };
    // The targets are read once when the section is shown.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const run = async () => {
    setRunning(true);
    const result = await runReset(deps);
    stashResetReport(resetReportText(result));
    reload();
  };

  return (
    <SettingsCard title="Сброс данных" label="Сброс данных">
      <p className="quor-settings-help">
        Сброс удаляет только то, что приложение хранит в этом браузере. Ниже перечислено, что будет удалено и что
        останется на месте.
      </p>
      {report ? (
        <section aria-label="Отчёт о сбросе">
          <pre className="quor-diagnostics-log">{report}</pre>
          <p className="quor-settings-help">Приложение перезагружено и начало с чистого состояния.</p>
        </section>
      ) : (
        <>
          <h4 className="quor-settings-card__title">Будет удалено</h4>
          {targets ? <Targets rows={targets} /> : null}
          <h4 className="quor-settings-card__title">Не будет удалено</h4>
          <Kept />
          {!confirming ? (
            <>
              <Button
                variant="danger"
                size="sm"
                aria-label="Сбросить локальные данные"
                title="Сбросить локальные данные"
                disabled={!usable || !targets || targets.length === 0}
                onClick={() => {
                  setAgreed(false);
                  setConfirming(true);
                }}
              >
                Сбросить
              </Button>
              {targets && targets.length === 0 ? (
                <p className="quor-settings-help">
                  Кнопка станет доступной, когда в этом браузере появятся локальные данные.
                </p>
              ) : null}
            </>
          ) : (
            <div className="quor-settings-dashed" role="group" aria-label="Подтверждение сброса локальных данных">
              <strong>Подтверждение удаления</strong>
              <p>Будут удалены локальные записи этого браузера:</p>
              <Targets rows={targets ?? []} />
              <p>Это удаление необратимо. Восстановить перечисленное из приложения нельзя.</p>
              <p>Не будет удалено:</p>
              <Kept />
              <label htmlFor={checkId} className="quor-provider-card__enabled">
                <input id={checkId} type="checkbox" checked={agreed} onChange={(e) => setAgreed(e.target.checked)} />
                <span>Понимаю, что данные будут удалены без возможности восстановления</span>
              </label>
              <div className="quor-provider-card__actions">
                <Button
                  variant="danger"
                  size="sm"
                  aria-label="Удалить локальные данные"
                  title="Удалить локальные данные"
                  disabled={!agreed || running}
                  onClick={() => void run()}
                >
                  {running ? 'Удаление…' : 'Да, удалить'}
                </Button>
                <Button variant="ghost" size="sm" disabled={running} onClick={() => setConfirming(false)}>
                  Отмена
                </Button>
              </div>
            </div>
          )}
        </>
      )}
    </SettingsCard>
  );
}
