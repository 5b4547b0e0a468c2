// The workspace's notification bridge: it follows the hub's waiting decisions and the window's focus,
// and the notice that explains what desktop notifications can and cannot do here.
import { useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { Button, classNames, installStyle } from '@quor/ui';
import { JournalContext } from '../../shell/app-state/contexts';
import { createDesktopNotificationBridge, type DesktopNotificationBridge } from './desktopNotifications';
import {
  NOTIFICATION_CAP,
  WorkspaceNotifier,
  notificationStatus,
  patchNotificationStatus,
  refreshNotificationPermission,
  requestNotificationPermission,
  subscribeNotificationStatus,
  waitingNotices,
  type NotificationStatus,
} from './notificationBridge';

/** Focus as the document reports it, else "not hidden". */
export function windowFocused(
  doc: Document | undefined = typeof document === 'undefined' ? undefined : document,
): boolean {
  if (!doc) return false;
  if (typeof doc.hasFocus === 'function') return doc.hasFocus();
  return doc.visibilityState !== 'hidden';
}

function useWindowFocus(): boolean {
  const [focused, setFocused] = useState(() => windowFocused());
  useEffect(() => {
    const again = () => setFocused(windowFocused());
    window.addEventListener('focus', again);
    window.addEventListener('blur', again);
    document.addEventListener('visibilitychange', again);
    return () => {
      window.removeEventListener('focus', again);
      window.removeEventListener('blur', again);
      document.removeEventListener('visibilitychange', again);
    };
  }, []);
  return focused;
}

let pageBridge: DesktopNotificationBridge | null = null;
/** The page's one desktop notification bridge (waiting decisions and finished workers alike). */
export function sharedBridge(): DesktopNotificationBridge {
  pageBridge ??= createDesktopNotificationBridge();
  return pageBridge;
}

export interface NotificationBridgeValues {
  pendingApprovals: readonly unknown[];
  pendingQuestions: readonly unknown[];
  activeRunId: string | null;
}

export function useNotificationBridge(
  values: NotificationBridgeValues,
  bridge: DesktopNotificationBridge = sharedBridge(),
): void {
  const notifier = useMemo(() => new WorkspaceNotifier(bridge), [bridge]);
  const focused = useWindowFocus();
  const items = useMemo(
    () => waitingNotices(values.pendingApprovals, values.pendingQuestions),
    [values.pendingApprovals, values.pendingQuestions],
  );

  useEffect(() => {
    patchNotificationStatus({ available: bridge.available });
    void refreshNotificationPermission(bridge);
  }, [bridge]);
  // Declared before the sender so a new run's ledger is in place when its first items are chosen.
  useEffect(() => notifier.setRun(values.activeRunId), [notifier, values.activeRunId]);
  useEffect(() => {
    void notifier.update(items, focused);
  }, [notifier, items, focused]);
}

/** Headless: mounted once in the workspace frame. */
const NOTHING_WAITING: NotificationBridgeValues = Object.freeze({
  pendingApprovals: [],
  pendingQuestions: [],
  activeRunId: null,
});

/** Headless: mounted once in the workspace frame; outside the hub nothing waits. */
export function NotificationBridge({ bridge }: { bridge?: DesktopNotificationBridge }) {
  const journal = useContext(JournalContext);
  useNotificationBridge(journal ?? NOTHING_WAITING, bridge);
  return null;
}

export function useNotificationStatus(): NotificationStatus {
  return useSyncExternalStore(subscribeNotificationStatus, notificationStatus);
}

// ---- the notice -----------------------------------------------------------------------------------------

installStyle(
  'NotificationNotice:STYLES',
  `@layer legacy {
  .help-notice { display: flex; flex-direction: column; gap: 6px; padding: 8px 10px; border-radius: var(--r-md); background: var(--fill-0); box-shadow: inset 0 0 0 1px var(--line-1); font-size: 12px; line-height: 17px; color: var(--ink-2); }
  .help-notice.gv-toast { position: fixed; left: 16px; bottom: 16px; z-index: var(--z-toast, 60); max-width: 380px; background: var(--surface-900); }
  .help-notice__head { display: flex; align-items: flex-start; justify-content: space-between; gap: 8px; }
  .help-notice__headline { font-weight: 600; color: var(--ink-1); }
  .help-notice p { margin: 0; }
  .help-notice__hide, .help-notice__more { border: 0; padding: 0; background: none; color: var(--ink-3); cursor: pointer; font: inherit; text-align: left; }
}`,
);

const NOTES =
  'Нажатие на уведомление не возвращает окно: плагин уведомлений не сообщает приложению о нажатии. Вернуть окно можно из значка QuorBench в трее. ' +
  'Режим «не беспокоить» и тихие часы обрабатывает сама система: приложение не читает их состояние и не пытается их обойти.';

const PROMPTS = ['prompt', 'prompt_with_rationale'];

export function noticeTexts(s: NotificationStatus): { headline: string; detail: string; skip: string | null } {
  const skip =
    s.lastSkip === 'focused'
      ? 'Уведомление не отправлено: окно приложения в фокусе, решение уже видно на экране.'
      : s.lastSkip === 'cap'
        ? `Достигнут предел уведомлений (${NOTIFICATION_CAP}): новые решения показываются только в приложении.`
        : null;
  if (s.permissionError !== null) {
    return {
      headline: 'Не удалось прочитать состояние уведомлений',
      detail: `Не удалось прочитать состояние уведомлений: ${s.permissionError}.`,
      skip,
    };
  }
  if (!s.available) {
    return {
      headline: 'Уведомления рабочего стола недоступны в браузере',
      detail:
        'Системные уведомления недоступны: приложение открыто вне окна QuorBench для рабочего стола, поэтому предупредить о решении не получится.',
      skip,
    };
  }
  if (s.permission === 'denied') {
    return {
      headline: 'Уведомления рабочего стола запрещены в настройках системы',
      detail:
        'Системные уведомления запрещены: разрешите их для QuorBench в настройках системы, иначе предупредить о решении не получится.',
      skip,
    };
  }
  if (PROMPTS.includes(s.permission)) {
    return {
      headline: 'Разрешение на уведомления ещё не выдано',
      detail: 'Разрешение на уведомления ещё не выдано: запросите его кнопкой «Включить уведомления».',
      skip,
    };
  }
  if (s.permission === 'granted') {
    return {
      headline: 'Уведомления рабочего стола разрешены',
      detail: `Системные уведомления разрешены: если окно не в фокусе, придёт одно уведомление на каждое ожидающее решение — не больше ${NOTIFICATION_CAP} за запуск приложения.`,
      skip,
    };
  }
  return {
    headline: 'Состояние разрешения на уведомления неизвестно',
    detail: 'Состояние разрешения на уведомления неизвестно: система его не сообщила.',
    skip,
  };
}

export function NotificationNotice({
  variant = 'toast',
  bridge,
}: {
  variant?: 'toast' | 'inline';
  bridge?: DesktopNotificationBridge;
}) {
  const s = useNotificationStatus();
  const stateKey = `${s.permission}\u0000${s.permissionError ?? ''}\u0000${s.lastSkip ?? ''}`;
  const [hiddenAt, setHiddenAt] = useState<string | null>(null);
  const [expanded, setExpanded] = useState(false);
  const bridgeRef = useRef(bridge);
  bridgeRef.current = bridge;
  // Granted needs no explaining, except that the run's notices are used up: the host always grants, so the
  // cap line would otherwise never be seen.
  if (s.available && s.permission === 'granted' && s.permissionError === null && s.lastSkip !== 'cap') return null;
  if (hiddenAt === stateKey) return null;
  const { headline, detail, skip } = noticeTexts(s);
  const hide = (
    <button
      type="button"
      className="help-notice__hide"
      title="Скрыть до изменения состояния уведомлений"
      aria-label="Скрыть сообщение об уведомлениях"
      onClick={() => setHiddenAt(stateKey)}
    >
      ✕
    </button>
  );
  const body = (
    <>
      <p className="help-notice__detail">{detail}</p>
      {skip ? <p className="help-notice__skip">{skip}</p> : null}
      <p className="help-notice__notes">{NOTES}</p>
    </>
  );
  return (
    <div
      role="status"
      className={classNames(
        'help-notice',
        variant === 'inline' ? 'gv-notice-inline' : 'gv-toast',
        s.available && 'gv-toast--full',
      )}
    >
      <div className="help-notice__head">
        <span className="help-notice__headline" title={s.available ? detail : undefined}>
          {headline}
        </span>
        {hide}
      </div>
      {s.available ? (
        <>
          {body}
          {['prompt', 'prompt_with_rationale', 'unknown'].includes(s.permission) ? (
            <Button
              size="sm"
              title="Включить уведомления"
              onClick={() => void requestNotificationPermission(bridgeRef.current ?? sharedBridge())}
            >
              Включить
            </Button>
          ) : null}
        </>
      ) : (
        <>
          <button
            type="button"
            className="help-notice__more"
            aria-expanded={expanded}
            onClick={() => setExpanded((e) => !e)}
          >
            {expanded ? 'Свернуть' : 'Подробнее'}
          </button>
          {expanded ? body : null}
        </>
      )}
    </div>
  );
}
