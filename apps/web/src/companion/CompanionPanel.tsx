// The "Устройства" drawer: creates, confirms and ends the phone pairing and shows what the phone sees.
import { Button, installStyle } from '@quor/ui';
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { copyText } from '../conversation/markdown/copyText';
import { vendorAccessToken } from '../shell/services/api/vendor';
import { useSettings } from '../shell/app-state/contexts';
import {
  ACTIVE_PHASES,
  DESKTOP_STALE_MS,
  idleCompanionDetail,
  type CompanionDetail,
  type CompanionPhase,
} from './client';
import { formatVerificationCode } from './crypto';
import {
  COMPANION_ACTIVATE,
  RELAY_ORIGIN_KEY,
  companionVersion,
  currentCompanionClient,
  dropCompanionClient,
  ensureCompanionClient,
  replaceCompanionClient,
  subscribeCompanion,
} from './holder';
import type { CompanionDecision } from './messages';
import type { CompanionReceipt } from './pairingStore';
import { checkRelayOrigin, defaultRelayOrigin } from './protocol';
import { STEP_STATUS_WORDS } from './phone/taskTexts';
import { qrDataUrl } from './qr';
import {
  RELAY_KEY_HINT,
  RELAY_KEY_REMEMBER_LABEL,
  RelayKeyStore,
  relayKeyStorageText,
  type RelayKeyStatus,
} from './relayKeyStore';

const COMPANION_PANEL_STYLES = `
.companion-panel { display: flex; flex-direction: column; gap: 12px; padding: 16px; font-size: 13px; }
.companion-phase { display: flex; align-items: center; gap: 8px; font-weight: 600; }
.companion-dot { width: 8px; height: 8px; border-radius: 50%; background: var(--ink-3); }
.companion-dot[data-online="true"] { background: var(--ok); }
.companion-error { padding: 8px 10px; border-radius: 6px; background: var(--bad-soft); color: var(--bad); }
.companion-code { font-family: var(--font-mono); font-size: 22px; letter-spacing: 2px; }
.companion-link { word-break: break-all; font-family: var(--font-mono); font-size: 11px; }
.companion-grid { display: grid; grid-template-columns: max-content 1fr; gap: 4px 12px; }
.companion-field { display: flex; flex-direction: column; gap: 4px; }
.companion-actions { display: flex; gap: 8px; flex-wrap: wrap; }
.companion-muted { color: var(--ink-3); }
`;

const PHASE_LABELS: Record<CompanionPhase, string> = {
  idle: 'Телефон не подключён',
  creating: 'Создаём подключение…',
  waiting: 'Ожидание телефона',
  awaiting_confirmation: 'Телефон на связи — подтвердите устройство',
  connected: 'Телефон подключён',
  restoring: 'Восстанавливаем сохранённую пару…',
  expired: 'Пара истекла — нужен новый QR',
  error: 'Не удалось подключиться',
};

const STATUS_LABELS: Record<string, string> = {
  idle: 'Нет активного запуска',
  working: 'Задача выполняется',
  awaiting_decision: 'Нужно решение',
  paused: 'Запуск на паузе',
  stopped: 'Задача остановлена',
  failed: 'Задача завершилась с ошибкой',
};

export const RECEIPT_TEXTS: Record<string, string> = {
  stopped: 'Команда с телефона выполнена: запуск остановлен.',
  not_running: 'Команда с телефона отклонена: активного запуска уже нет.',
  session_changed: 'Команда с телефона отклонена: на компьютере открыт другой запуск.',
  approved: 'Разрешение принято компьютером.',
  denied: 'Отказ принят компьютером.',
  expired: 'Этот запрос уже неактуален: ничего не изменилось.',
  sent: 'Сообщение передано агенту.',
  busy: 'Агент занят: сообщение не отправлено, дождитесь конца ответа.',
  rejected: 'Команда отклонена компьютером.',
  canceled: 'Отмена обработана.',
  paused: 'Запуск поставлен на паузу.',
  resumed: 'Запуск продолжен с места паузы.',
  resent: 'Последний промт повторён.',
  answered: 'Ответ на вопрос принят компьютером.',
  stale: 'Команда устарела: состояние на компьютере уже изменилось.',
  unknown_command: 'Команда не распознана — ничего не выполнено.',
};

const KIND_TEXTS: Record<string, string> = { write: 'запись', shell: 'команда', other: 'действие', question: 'вопрос' };
const ACCOUNT_ERRORS = new Set(['subject_required', 'subject_mismatch', 'subject_rejected']);
const STORE_KINDS: Record<string, string> = {
  'shell-file': 'файл 0600',
  localStorage: 'localStorage',
  memory: 'только эта сессия',
};

function workerPhrase(text: string): string {
  const lines = text.split('\n').map((l) => l.replace(/[#*_`>~[\]]/g, '').trim());
  const line = lines.find((l) => /[\p{L}\p{N}]/u.test(l)) ?? '';
  if (line.length <= 38) return line.replace(/[.,;:!?…\s]+$/, '');
  const cut = line.slice(0, 38);
  const space = cut.lastIndexOf(' ');
  return `${(space > 0 ? cut.slice(0, space) : cut).replace(/[.,;:!?…\s]+$/, '')}…`;
}

export function CompanionDecisions({
  decisions,
  receipts,
}: {
  decisions: readonly CompanionDecision[];
  receipts: readonly CompanionReceipt[];
}) {
  return (
    <section className="companion-decisions">
      <h4>Решения на телефоне</h4>
      {decisions.length === 0 ? (
        <p className="companion-muted">Сейчас решений не требуется.</p>
      ) : (
        <ul>
          {decisions.map((d) => {
            const type = d.kind === 'question' ? 'answer' : 'decide';
            const last = [...receipts].reverse().find((r) => r.type === type && r.id === d.id);
            const worker = d.origin === 'subagent' && d.worker ? d.worker : null;
            return (
              <li key={d.id} data-decision={d.id}>
                <span>{KIND_TEXTS[d.kind] ?? 'действие'}</span>
                {worker ? <span title={worker}>{` · ${workerPhrase(worker)}`}</span> : null}
                <div>{d.label || '—'}</div>
                {d.options?.length ? <div>{`Варианты: ${d.options.map((o) => o.label).join(', ')}`}</div> : null}
                <div className="companion-muted">
                  {last ? (RECEIPT_TEXTS[last.outcome] ?? last.outcome) : 'Ожидает решения'}
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

function useDetail(): CompanionDetail {
  useSyncExternalStore(subscribeCompanion, companionVersion);
  return currentCompanionClient()?.getDetail() ?? idleCompanionDetail();
}

function readOrigin(): string {
  try {
    return window.localStorage.getItem(RELAY_ORIGIN_KEY) ?? '';
  } catch {
    return '';
  }
}

export default function CompanionPanel() {
  const settings = useSettings();
  const detail = useDetail();
  const fallback = defaultRelayOrigin();
  const [origin, setOrigin] = useState(() => readOrigin() || fallback);
  const [originError, setOriginError] = useState<string | null>(null);
  const keys = useRef<RelayKeyStore | null>(null);
  const [keyStatus, setKeyStatus] = useState<RelayKeyStatus>({ remember: false, known: false, persisted: false });
  const [relayKey, setRelayKey] = useState('');
  const [busy, setBusy] = useState(false);
  const [qr, setQr] = useState<{ link: string; url: string | null } | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const [, setNow] = useState(Date.now());
  const active = ACTIVE_PHASES.has(detail.phase);

  useEffect(() => {
    installStyle('CompanionPanel:COMPANION_PANEL_STYLES', COMPANION_PANEL_STYLES);
    window.dispatchEvent(new CustomEvent(COMPANION_ACTIVATE));
    void ensureCompanionClient()?.info();
    const store = new RelayKeyStore();
    keys.current = store;
    void store.ready.then((status) => {
      setKeyStatus(status);
      setRelayKey(store.key);
    });
  }, []);

  useEffect(() => {
    if (detail.phase !== 'idle') setOpen(true);
  }, [detail.phase]);

  useEffect(() => {
    if (!active) return undefined;
    const timer = setInterval(() => {
      currentCompanionClient()?.tick();
      setNow(Date.now());
    }, 1000);
    return () => clearInterval(timer);
  }, [active]);

  useEffect(() => {
    const link = detail.pairingUrl;
    if (!link) return;
    let live = true;
    setQr({ link, url: null });
    qrDataUrl(link).then(
      (url) => live && setQr({ link, url }),
      () => live && setQr({ link, url: '' }),
    );
    return () => {
      live = false;
    };
  }, [detail.pairingUrl]);

  async function connect() {
    const checked = checkRelayOrigin(origin, 'desktop', fallback);
    if (!checked.ok) {
      setOriginError(checked.error);
      return;
    }
    setOriginError(null);
    try {
      window.localStorage.setItem(RELAY_ORIGIN_KEY, checked.origin);
    } catch {
      // The origin is then asked again after a reload.
    }
    setOrigin(checked.origin);
    setBusy(true);
    try {
      const made = await replaceCompanionClient(checked.origin, relayKey.trim() || null);
      const user = settings.user;
      const token = vendorAccessToken();
      await made.connect(user?.id && token ? { subject: user.id, subjectProof: token } : {});
    } catch {
      // The detail shows the error.
    } finally {
      setBusy(false);
    }
  }

  async function drop() {
    setQr(null);
    await dropCompanionClient().catch(() => undefined);
  }

  async function copyLink(link: string) {
    const outcome = await copyText(link);
    setCopied(outcome.ok ? 'Скопировано' : 'Не удалось скопировать — выделите ссылку вручную');
    setTimeout(() => setCopied(null), 4000);
  }

  const status = detail.status;
  const code = formatVerificationCode(detail.verificationCode);
  const error = detail.error;
  const subjectText = !detail.subject
    ? 'не привязано к аккаунту — подключение как гость'
    : `привязано к аккаунту ${detail.subject === settings.user?.id ? settings.user?.email || settings.user?.id : detail.subject}`;
  const storeText = STORE_KINDS[detail.persistence.kind] ?? 'недоступно';
  const pushText =
    detail.pushConfigured === true
      ? 'Уведомления на телефон настроены на релее (VAPID).'
      : detail.pushConfigured === false
        ? 'Уведомления не настроены: у релея нет VAPID-ключей (COMPANION_VAPID_PUBLIC).'
        : 'Состояние уведомлений неизвестно: релей ещё не ответил.';
  const notificationText =
    typeof Notification === 'undefined'
      ? ' Это окно не поддерживает системные уведомления.'
      : Notification.permission === 'denied'
        ? ' В этом браузере уведомления запрещены.'
        : '';
  const latestStop = [...detail.receipts].reverse().find((r) => r.type === 'stop');

  return (
    <div className="companion-panel" data-panel="companion" data-phase={detail.phase}>
      <p>Следите за задачей и отвечайте на запросы агента с телефона. Приложение ставить не нужно — хватит камеры.</p>
      <div className="companion-phase">
        <span className="companion-dot" data-online={detail.phase === 'connected'} />
        <span data-testid="companion-phase">
          {PHASE_LABELS[detail.phase]}
          {detail.phase === 'connected' && detail.deviceName ? ` ${detail.deviceName}` : ''}
        </span>
      </div>
      <div className="companion-muted">{subjectText}</div>
      {detail.phase === 'idle' || detail.phase === 'expired' || detail.phase === 'error' ? (
        <div className="companion-actions">
          <Button
            variant="primary"
            size="sm"
            disabled={busy}
            title={detail.phase === 'idle' ? 'Подключить телефон' : 'Создать новый QR'}
            onClick={() => void connect()}
          >
            + Телефон
          </Button>
        </div>
      ) : null}
      {detail.phase === 'idle' ? (
        <ol>
          <li>
            <b>Покажите QR</b> — Нажмите «Подключить телефон» — здесь появится QR-код.
          </li>
          <li>
            <b>Отсканируйте камерой</b> — Откройте ссылку из QR на телефоне — приложение ставить не нужно.
          </li>
          <li>
            <b>Сверьте код</b> — Коды на обоих экранах совпадают — подтвердите устройство.
          </li>
        </ol>
      ) : null}
      <details open={open} onToggle={(e) => setOpen((e.target as HTMLDetailsElement).open)}>
        <summary>Параметры подключения</summary>
        <label className="companion-field">
          Адрес релея
          <input
            className="quor-input"
            value={origin}
            placeholder={fallback}
            disabled={active || busy}
            onChange={(e) => setOrigin(e.target.value)}
          />
          <span className="companion-muted">
            По умолчанию — {fallback}. Для своего релея по Wi‑Fi нужен HTTPS-адрес; для Android без TLS доступен{' '}
            <code>adb reverse</code>.
          </span>
        </label>
        <label className="companion-field">
          Ключ релея
          <input
            className="quor-input"
            type="password"
            value={relayKey}
            placeholder="COMPANION_PAIRING_KEY"
            disabled={active || busy}
            onChange={(e) => setRelayKey(e.target.value)}
            onBlur={() => void keys.current?.set(relayKey).then(setKeyStatus)}
          />
          <span className="companion-muted">{RELAY_KEY_HINT}</span>
        </label>
        <label>
          <input
            type="checkbox"
            checked={keyStatus.remember}
            onChange={(e) => void keys.current?.remember(e.target.checked).then(setKeyStatus)}
          />
          {RELAY_KEY_REMEMBER_LABEL}
        </label>
        {keyStatus.known ? (
          <div className="companion-actions">
            <Button
              variant="ghost"
              size="sm"
              onClick={() => void keys.current?.forget().then((s) => (setKeyStatus(s), setRelayKey('')))}
            >
              Забыть ключ
            </Button>
          </div>
        ) : null}
        <div className="companion-muted">{relayKeyStorageText(keyStatus)}</div>
        <div className="companion-muted">
          {`Хранилище пары: ${storeText}. ${detail.persistence.description}${detail.persistence.error ? ` ${detail.persistence.error}` : ''}`}
        </div>
        <div className="companion-muted">{pushText + notificationText}</div>
      </details>
      {originError ? (
        <div className="companion-error" role="alert">
          {originError}
        </div>
      ) : null}
      {error && error.code === 'relay_protocol_mismatch' ? (
        <div className="companion-error" role="alert" data-error="protocol">
          {error.message}
        </div>
      ) : null}
      {error && ACCOUNT_ERRORS.has(error.code) ? (
        <div className="companion-error" role="alert" data-error="account">
          {error.message}
        </div>
      ) : null}
      {error && error.code !== 'relay_protocol_mismatch' && !ACCOUNT_ERRORS.has(error.code) ? (
        <div className="companion-error" role="alert">
          {error.message}
        </div>
      ) : null}
      {detail.phase === 'waiting' && detail.pairingUrl ? (
        <section className="companion-waiting">
          {qr?.url ? (
            <img src={qr.url} width={220} height={220} alt="QR-код для подключения телефона" />
          ) : qr?.url === '' ? (
            <p>QR построить не удалось — откройте на телефоне ссылку ниже.</p>
          ) : (
            <p>Готовим QR…</p>
          )}
          <h4>Отсканируйте QR телефоном</h4>
          <ol>
            <li>Наведите камеру телефона на код и откройте ссылку.</li>
            <li>Сверьте код на телефоне с этим — они должны совпасть.</li>
            <li>Подтвердите устройство здесь, когда телефон попросит.</li>
          </ol>
          <div>Код сверки</div>
          <div className="companion-code" data-testid="companion-code">
            {code}
          </div>
          {detail.expiresAt !== null ? (
            <div>{`QR действует ещё ${Math.max(0, Math.round((detail.expiresAt - Date.now()) / 1000))} с.`}</div>
          ) : null}
          <p>
            Ссылка нужна телефону: в приложении пока нет сканера QR, поэтому её вставляют вручную. Скопируйте ссылку и
            передайте её на телефон.
          </p>
          <div className="companion-link" data-testid="companion-link">
            {detail.pairingUrl}
          </div>
          <div className="companion-actions">
            <Button
              size="sm"
              title="Скопировать ссылку подключения телефона"
              onClick={() => void copyLink(detail.pairingUrl as string)}
            >
              Копировать
            </Button>
            <Button variant="ghost" size="sm" onClick={() => void drop()}>
              Отмена
            </Button>
          </div>
          {copied ? <div role="status">{copied}</div> : null}
        </section>
      ) : null}
      {detail.phase === 'awaiting_confirmation' ? (
        <section>
          <h4>Телефон запрашивает подключение</h4>
          <div>{`Устройство: ${detail.deviceName || 'неизвестное'}`}</div>
          <div className="companion-code" data-testid="companion-code">
            {code}
          </div>
          <p>Сверьте код с экраном телефона. Если код совпадает — подтвердите устройство.</p>
          <div className="companion-actions">
            <Button
              variant="primary"
              size="sm"
              title="Подтвердить устройство"
              onClick={() =>
                void currentCompanionClient()
                  ?.confirm()
                  .catch(() => undefined)
              }
            >
              Принять
            </Button>
            <Button size="sm" onClick={() => void drop()}>
              Отклонить
            </Button>
          </div>
        </section>
      ) : null}
      {detail.phase === 'restoring' ? <p>Восстанавливаем сохранённую пару — новый QR не нужен.</p> : null}
      {detail.phase === 'connected' ? (
        <section>
          <div className="companion-grid">
            <span>Состояние</span>
            <span data-testid="companion-status">
              {!status
                ? 'нет данных'
                : status.sessionChanged && status.phase === 'idle'
                  ? 'На компьютере открыта другая задача'
                  : STATUS_LABELS[status.phase]}
            </span>
            <span>Задача</span>
            <span>{status?.title || '—'}</span>
            <span>Инструменты</span>
            <span>{status ? status.toolCount : '—'}</span>
            <span>Обновление</span>
            <span>
              {!status ? 'ожидание' : Date.now() - status.updatedAt < DESKTOP_STALE_MS ? 'только что' : 'устарело'}
            </span>
            <span>Хранилище пары</span>
            <span>{detail.persistence.durable ? storeText : 'только эта сессия'}</span>
            {detail.sessionExpiresAt !== null ? (
              <>
                <span>Пара действует</span>
                <span>{`ещё ${Math.round((detail.sessionExpiresAt - Date.now()) / 1000 / 86400)} дн.`}</span>
              </>
            ) : null}
          </div>
          <h4>Ответ агента</h4>
          <p>{status?.answerTail || '—'}</p>
          <p className="companion-muted">Это хвост текущего или последнего ответа агента — не полный текст.</p>
          <h4>Последние шаги</h4>
          <ul>
            {(status?.steps ?? []).map((step) => (
              <li key={step.id}>
                {`${step.name}: ${step.summary || '—'} — ${STEP_STATUS_WORDS[step.status] ?? step.status}`}
                {step.ms !== undefined ? ` · ${step.ms} мс` : ''}
                {step.error ? ` · ${step.error}` : ''}
              </li>
            ))}
          </ul>
          {status?.diff ? (
            <div>{`Правка ${status.diff.path || '—'}: +${status.diff.added} \u2212${status.diff.removed}`}</div>
          ) : null}
          {status?.plan ? (
            <div>{`План: ${status.plan.done} из ${status.plan.total}${status.plan.current ? ` — ${status.plan.current}` : ''}`}</div>
          ) : null}
          <div>{`Расход: ${usageText(status?.usage)}`}</div>
          <CompanionDecisions decisions={status?.decisions ?? []} receipts={detail.receipts} />
          <h4>Что отправлено с телефона</h4>
          {detail.receipts.length === 0 ? (
            <p className="companion-muted">Команд с телефона пока не было.</p>
          ) : (
            <ul data-testid="companion-receipts">
              {[...detail.receipts].reverse().map((r) => (
                <li
                  key={`${r.requestId}-${r.at}`}
                >{`${RECEIPT_TEXTS[r.outcome] ?? r.outcome}${r.reason ? ` ${r.reason}` : ''}`}</li>
              ))}
            </ul>
          )}
          {latestStop ? <p>{RECEIPT_TEXTS[latestStop.outcome]}</p> : null}
          <div className="companion-actions">
            <Button variant="danger" size="sm" title="Отключить устройство" onClick={() => void drop()}>
              Отключить
            </Button>
          </div>
        </section>
      ) : null}
    </div>
  );
}

function usageText(usage: NonNullable<CompanionDetail['status']>['usage'] | undefined): string {
  if (!usage) return 'нет данных';
  const parts = [
    usage.inputTokens !== undefined ? `вход ${usage.inputTokens}` : null,
    usage.outputTokens !== undefined ? `выход ${usage.outputTokens}` : null,
    usage.cachedTokens !== undefined ? `кэш ${usage.cachedTokens}` : null,
    usage.costUsd !== undefined ? `$${usage.costUsd.toFixed(4)}` : null,
    usage.tps !== undefined ? `${usage.tps} tok/s` : null,
    usage.ttftMs !== undefined ? `TTFT ${usage.ttftMs} мс` : null,
  ].filter(Boolean);
  return parts.length ? parts.join(' · ') : 'нет данных';
}
