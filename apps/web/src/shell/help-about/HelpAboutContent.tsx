// Which version runs and what the update checker knows. The checker lives with the updates code; a view
// given no checker says plainly that there is no update information.
import { useId } from 'react';
import { Button, installStyle } from '@quor/ui';
import { DEV_VERSION, appVersion, appVersionLine } from '../reports/environment';
import { requestOnboardingReplay } from '../shellEvents';
import { shortcutLabel } from '../shortcuts/keys';
import { SHORTCUTS } from '../shortcuts/shortcutTable';
import {
  availableDecision,
  candidatesLine,
  installButtonName,
  installButtonText,
  installNote,
  releaseDate,
  updateStatusNote,
  type UpdateState,
} from './updateText';

/** What the help dialog needs from the update checker. */
export interface UpdatePresenter {
  state: UpdateState;
  /** The checker's first-line text while a check runs. */
  checkingText: string;
  checkNow: () => void;
  install: (kind: string) => void;
  restart: () => void;
}

/** Where each part of the work is set up, in the window's own words. */
const DOC_LINES = [
  'Проект — папка на диске, в которой работает агент; история его задач хранится в этой папке.',
  'Модели: свой OpenAI-совместимый API — Настройки → Провайдеры; модели аккаунта Plenara появляются после входа.',
  'Режим доступа (Read-Only, Workspace Work, Full Access) выбирается в композере; подтверждения — Настройки → Доступ.',
  'Навыки, MCP-серверы и напоминания — Настройки → Интеграции.',
  'Экспорт, импорт и сброс данных — Настройки → Данные.',
];

export const NO_UPDATE_INFO = 'Сведений об обновлениях нет: проверка обновлений в этой сборке не подключена.';

installStyle(
  'HelpAboutContent:STYLES',
  `@layer legacy {
  .quor-help-about { display: flex; flex-direction: column; gap: 18px; }
  .quor-help-about__eyebrow { font-size: 12px; letter-spacing: 0.04em; color: var(--accent-hi); }
  .quor-help-about__title { margin: 4px 0 2px; font: var(--text-title); color: var(--ink-0); }
  .quor-help-about__version { font-size: 13px; color: var(--ink-2); }
  .quor-help-about__warn { margin: 8px 0 0; padding: 8px 12px; border-radius: var(--r-md); font-size: 13px; color: var(--warn); background: var(--warn-soft); box-shadow: inset 0 0 0 1px var(--warn-line); }
  .quor-help-about__section { display: flex; flex-direction: column; gap: 10px; padding: 14px 16px; border-radius: var(--r-lg); background: var(--fill-0); box-shadow: inset 0 0 0 1px var(--line-1); }
  .quor-help-about__section h3 { margin: 0; font-size: 14px; font-weight: 600; color: var(--ink-0); }
  .quor-help-about__note { margin: 0; font-size: 13px; line-height: 20px; color: var(--ink-1); white-space: pre-wrap; }
  .quor-help-about__muted { margin: 0; font-size: 12px; color: var(--ink-3); }
  .quor-help-about__row { display: flex; flex-wrap: wrap; align-items: center; gap: 8px; }
  .quor-help-about__keys { display: grid; grid-template-columns: max-content 1fr; gap: 6px 14px; margin: 0; font-size: 13px; }
  .quor-help-about__keys dt { font-family: var(--font-mono); color: var(--ink-0); }
  .quor-help-about__keys dd { margin: 0; color: var(--ink-1); }
  .quor-help-about__docs { margin: 0; padding-left: 18px; display: flex; flex-direction: column; gap: 6px; font-size: 13px; line-height: 20px; color: var(--ink-1); }
  .quor-help-about__notes { margin: 0; padding: 10px 12px; border-radius: var(--r-md); background: var(--fill-1); font-size: 13px; white-space: pre-wrap; color: var(--ink-1); }
}`,
);

function UpdateDetails({ updates }: { updates: UpdatePresenter }) {
  const { state } = updates;
  const decision = state.phase === 'available' ? availableDecision(state) : null;
  const note = installNote(state);
  const notes = (decision?.manifest.notes ?? '').trim();
  const date = releaseDate(decision?.manifest.pubDate);
  const candidates = decision?.candidates ?? [];
  return (
    <>
      <p className="quor-help-about__note" role="status">
        {updateStatusNote(state, updates.checkingText)}
      </p>
      {state.lastCheckedAt !== null && Number.isFinite(state.lastCheckedAt) ? (
        <p className="quor-help-about__muted">{`Последняя завершённая проверка: ${new Date(state.lastCheckedAt).toLocaleString('ru-RU')}.`}</p>
      ) : null}
      <div className="quor-help-about__row">
        <Button
          size="sm"
          aria-label="Проверить обновления"
          title="Проверить обновления"
          disabled={state.phase === 'checking'}
          onClick={updates.checkNow}
        >
          Проверить
        </Button>
      </div>
      {decision ? (
        <>
          <p className="quor-help-about__note">{`Версия: ${decision.manifest.version}${date ? ` · дата выпуска: ${date}` : ''}`}</p>
          {notes ? (
            <div role="region" aria-label="Примечания к выпуску">
              <p className="quor-help-about__muted">Что нового</p>
              <p className="quor-help-about__notes">{notes}</p>
            </div>
          ) : null}
          {candidates.length === 0 ? (
            <p className="quor-help-about__note">
              {decision.manifest.hasInventory
                ? 'В манифесте нет файла для вашей системы — скачайте вручную со страницы загрузок.'
                : 'В манифесте нет списка файлов, поэтому нет файла для вашей системы — скачайте вручную со страницы загрузок.'}
            </p>
          ) : (
            <>
              <div className="quor-help-about__row">
                {candidates.map((c) => (
                  <Button
                    key={`${c.kind}:${c.url}`}
                    variant="primary"
                    size="sm"
                    aria-label={installButtonName(c)}
                    title={installButtonName(c)}
                    onClick={() => updates.install(c.kind)}
                  >
                    {installButtonText(candidates, c)}
                  </Button>
                ))}
              </div>
              <p className="quor-help-about__muted">{candidatesLine(candidates)}</p>
            </>
          )}
        </>
      ) : null}
      {note ? <p className="quor-help-about__note">{note}</p> : null}
      {state.install.canRestart ? (
        <div className="quor-help-about__row">
          <Button size="sm" aria-label="Перезапустить" title="Перезапустить" onClick={updates.restart}>
            Рестарт
          </Button>
        </div>
      ) : null}
    </>
  );
}

export function HelpAboutContent({
  updates,
  titleId,
  version = appVersion(),
}: {
  updates?: UpdatePresenter | null;
  titleId?: string;
  version?: string;
}) {
  const ownId = `quor-help-title-${useId()}`;
  return (
    <div className="quor-help-about">
      <header>
        <div className="quor-help-about__eyebrow">QuorBench Harness × Plenara</div>
        <h2 id={titleId ?? ownId} className="quor-help-about__title">
          Справка и о программе
        </h2>
        <div className="quor-help-about__version">{appVersionLine(version)}</div>
        {version === DEV_VERSION ? (
          <p className="quor-help-about__warn">{`Эта сборка не получила номер версии. Показано «${version}» — это не версия релиза.`}</p>
        ) : null}
      </header>
      <section className="quor-help-about__section" aria-label="Горячие клавиши">
        <h3>Горячие клавиши</h3>
        <dl className="quor-help-about__keys">
          {SHORTCUTS.map((s) => (
            <div key={s.id} style={{ display: 'contents' }}>
              <dt>{shortcutLabel(s.id)}</dt>
              <dd>{s.label}</dd>
            </div>
          ))}
        </dl>
      </section>
      <section className="quor-help-about__section" aria-label="Документация">
        <h3>Документация</h3>
        <ul className="quor-help-about__docs">
          {DOC_LINES.map((line) => (
            <li key={line}>{line}</li>
          ))}
        </ul>
        <div className="quor-help-about__row">
          <Button size="sm" onClick={() => requestOnboardingReplay()}>
            Пройти обучение снова
          </Button>
        </div>
      </section>
      <section className="quor-help-about__section" aria-label="Обновления">
        <h3>Обновления</h3>
        {updates ? (
          <UpdateDetails updates={updates} />
        ) : (
          <>
            <p className="quor-help-about__note" role="status">
              {NO_UPDATE_INFO}
            </p>
            <div className="quor-help-about__row">
              <Button size="sm" aria-label="Проверить обновления" title="Проверить обновления" disabled>
                Проверить
              </Button>
            </div>
          </>
        )}
      </section>
    </div>
  );
}
