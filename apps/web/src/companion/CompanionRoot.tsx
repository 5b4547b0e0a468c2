// The phone's root: the account check, then the remote control for the desktop. One relay client per app;
// the screens follow its state, and the phone shell's plug-ins are used where the shell offers them.
import { BrandMark } from '@quor/ui';
import { Suspense, lazy, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useSettings } from '../shell/app-state/AppProvider';
import { isSignedIn, onVendorTokenChange, vendorTokensReady } from '../shell/accountToken';
import { createDesktopNotificationBridge, type DesktopNotificationBridge } from './notifications/desktopNotifications';
import { MobileCompanionClient, type MobileCompanionState, type SendAnswer } from './mobileClient';
import { CompanionShellView, type ShellActions } from './phone/CompanionShellView';
import { backDecision, type Navigation } from './phone/navigation';
import {
  dismissNotice,
  localNoticeFor,
  notificationLine,
  NOTIFICATIONS_REQUEST_FAILED_LINE,
  outcomeHint,
  readDismissed,
  rememberKey,
  shouldOfferNotificationRequest,
} from './phone/notify';
import { cancelScan, registerBackListener, scanQr, scannerAvailable, SCANNER_TEXTS } from './phone/shellPlugins';
import { actionHint, SUCCESS_NOTICE_MS, SUCCESS_OUTCOMES } from './phone/taskTexts';
import { injectPhoneStyles } from './phone/styles';

const LoginScreen = lazy(() => import('../shell/login-screen/LoginScreen'));

const START_FAILED = 'Не удалось запустить подключение телефона. Обновите экран.';
const RETRY_BUSY = 'Подключение уже идёт — дождитесь ответа компьютера.';
const RETRY_NEW_LINK =
  'Повторить можно только новым подключением: вставьте новую ссылку из QR и нажмите «Подключить телефон».';
const NOTIFIED_KEYS = 32;

const SAFE_AREA: Record<string, string> = {
  '--cm-safe-top': 'max(24px, calc(env(safe-area-inset-top, 0px) + 16px))',
  '--cm-safe-bottom': 'max(28px, calc(env(safe-area-inset-bottom, 0px) + 20px))',
  '--cm-safe-bottom-bar': 'max(12px, env(safe-area-inset-bottom, 0px))',
  '--cm-safe-left': 'max(16px, calc(env(safe-area-inset-left, 0px) + 12px))',
  '--cm-safe-right': 'max(16px, calc(env(safe-area-inset-right, 0px) + 12px))',
};

/** A link opened from the QR code carries the pairing in its fragment. */
function linkFromLocation(): string {
  try {
    return window.location.hash.includes('pair=') ? window.location.href : '';
  } catch {
    return '';
  }
}

function pageHidden(): boolean {
  return typeof document !== 'undefined' && document.visibilityState === 'hidden';
}

/** Clients made for an app that unmounts are disposed on the next tick; a remount in between keeps its client. */
let held: { client: MobileCompanionClient; release: ReturnType<typeof setTimeout> | null } | null = null;

function takeClient(): MobileCompanionClient {
  if (held) {
    if (held.release) clearTimeout(held.release);
    held.release = null;
    return held.client;
  }
  held = { client: new MobileCompanionClient(), release: null };
  return held.client;
}

function releaseClient(client: MobileCompanionClient): void {
  if (!held || held.client !== client) return;
  held.release = setTimeout(() => {
    if (held?.client !== client) return;
    held = null;
    client.dispose();
  }, 0);
}

export interface CompanionAppProps {
  /** A client made elsewhere (tests); the app's own otherwise. */
  client?: MobileCompanionClient;
  notifier?: DesktopNotificationBridge;
}

export function CompanionApp(props: CompanionAppProps = {}) {
  const client = useMemo(() => props.client ?? takeClient(), [props.client]);
  const [state, setState] = useState<MobileCompanionState>(() => client.getState());
  const [now, setNow] = useState(() => Date.now());
  const [link, setLink] = useState(linkFromLocation);
  const [device, setDevice] = useState('Мой телефон');
  const [draft, setDraftState] = useState('');
  const [hint, setHint] = useState<string | null>(null);
  const [backHint, setBackHint] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [overlay, setOverlay] = useState<Navigation['overlay']>(null);
  const [dismissed, setDismissed] = useState<string[]>(() => readDismissed());
  const [dismissedFailure, setDismissedFailure] = useState<unknown>(null);
  const [scanning, setScanning] = useState(false);
  const [scanMessage, setScanMessage] = useState<string | null>(null);
  const notifier = useMemo(() => props.notifier ?? createDesktopNotificationBridge(), [props.notifier]);
  const [permission, setPermission] = useState('unknown');
  const [requestFailed, setRequestFailed] = useState(false);
  const notified = useRef<string[]>([]);
  const previous = useRef(state.snapshot);
  const scannerHere = useMemo(() => scannerAvailable(), []);

  useEffect(() => {
    injectPhoneStyles();
    const off = client.onChange(setState);
    setState(client.getState());
    client.start().catch(() => setHint(START_FAILED));
    const hide = () => client.suspend();
    const show = () => client.resume();
    window.addEventListener('pagehide', hide);
    window.addEventListener('pageshow', show);
    // Ages, deadlines and freshness move with the clock even when nothing arrives.
    const tick = setInterval(() => {
      setNow(Date.now());
      client.getState();
    }, 1000);
    return () => {
      off();
      clearInterval(tick);
      window.removeEventListener('pagehide', hide);
      window.removeEventListener('pageshow', show);
      releaseClient(client);
    };
  }, [client]);

  useEffect(() => {
    if (!notifier.available) return;
    void notifier.permission().then((p) => setPermission(p.permission));
  }, [notifier]);

  // A new status may be worth a system notification while the app is out of sight.
  useEffect(() => {
    const before = previous.current;
    previous.current = state.snapshot;
    if (!state.snapshot || state.snapshot === before || !pageHidden()) return;
    const notice = localNoticeFor(before, state.snapshot);
    if (!notice) return;
    const key = `${notice.kind}\u0000${notice.title}\u0000${notice.body}`;
    if (notified.current.includes(key)) return;
    notified.current = rememberKey(notified.current, key, NOTIFIED_KEYS);
    void notifier.notify(notice.title, notice.body).then((outcome) => setHint(outcomeHint(outcome)));
  }, [state.snapshot, notifier]);

  const screen: Navigation['screen'] = state.phase === 'connected' ? 'task' : 'pairing';
  const sheetOpen =
    overlay !== null && screen === 'task' && (state.snapshot?.decisions ?? []).some((d) => d.id === overlay.id);
  const nav: Navigation = { screen, overlay: sheetOpen ? overlay : null };
  // The sheet closes itself when its decision is gone or the task screen goes away.
  useEffect(() => {
    if (overlay && !sheetOpen) setOverlay(null);
  }, [overlay, sheetOpen]);

  const decisionWaiting = sheetOpen || (state.snapshot?.decisions ?? []).length > 0;
  const back = backDecision(nav, { phase: state.phase, decisionWaiting });
  const backRef = useRef(back);
  backRef.current = back;
  const needsBack = back.kind !== 'platform';
  useEffect(() => {
    if (!needsBack) return undefined;
    const remove = registerBackListener(() => {
      const decision = backRef.current;
      if (decision.kind === 'dismiss') setOverlay(null);
      else if (decision.kind === 'stay') setBackHint(decision.hint);
    });
    return remove ?? undefined;
  }, [needsBack]);

  const answered = useCallback((run: () => Promise<SendAnswer>) => {
    run().then(
      (answer) => setHint(actionHint(answer)),
      () => setHint(actionHint(null)),
    );
  }, []);

  const setDraft = useCallback(
    (text: string) => {
      setDraftState(text);
      client.setDraftText(text);
    },
    [client],
  );

  const pairWith = useCallback(
    (text: string) => {
      setBusy(true);
      client
        .pair(text, device)
        .then(
          (answer) => setHint(actionHint(answer)),
          () => setHint(actionHint(null)),
        )
        .finally(() => setBusy(false));
    },
    [client, device],
  );

  const actions: ShellActions = {
    setLink,
    setDevice,
    setDraft,
    pair: () => pairWith(link),
    scan: () => {
      setScanning(true);
      setScanMessage(null);
      document.documentElement.setAttribute('data-cm-scanning', 'true');
      void scanQr().then((outcome) => {
        document.documentElement.removeAttribute('data-cm-scanning');
        setScanning(false);
        if (outcome.kind === 'scanned') {
          setLink(outcome.text);
          pairWith(outcome.text);
        } else {
          setScanMessage(SCANNER_TEXTS[outcome.kind]);
        }
      });
    },
    cancelScan: () => cancelScan(),
    retry: () => {
      if (state.phase === 'claiming' || state.phase === 'awaiting_confirmation') setHint(RETRY_BUSY);
      else if (state.phase === 'connected') {
        setHint(null);
        void client.refresh();
      } else setHint(RETRY_NEW_LINK);
    },
    dismissFailure: () => {
      if (state.phase === 'connected') setDismissedFailure(state.failure);
    },
    refresh: () => void client.refresh(),
    stop: () => answered(() => client.sendStop()),
    pause: () => answered(() => client.sendPause()),
    resume: () => answered(() => client.sendResume()),
    resend: () => answered(() => client.sendResend()),
    edit: () => answered(() => client.sendEdit(draft)),
    send: () =>
      answered(async () => {
        const answer = await client.sendPrompt(draft);
        if (answer.ok) setDraft('');
        return answer;
      }),
    decide: (id, allow) => answered(() => client.sendDecision(id, allow)),
    answer: (id, reply) => answered(() => client.sendAnswer(id, reply)),
    cancel: (requestId) => answered(() => client.sendCancel(requestId)),
    dismissNotice: (requestId) => setDismissed(dismissNotice(requestId)),
    enableNotifications: () => {
      setRequestFailed(false);
      notifier
        .requestPermission()
        .then(() => notifier.permission())
        .then(
          (p) => {
            setPermission(p.permission);
            if (p.permission === 'unknown') setRequestFailed(true);
          },
          () => setRequestFailed(true),
        );
    },
    openDecision: (id) => setOverlay({ kind: 'decision', id }),
    closeDecision: () => setOverlay(null),
    back: () => setOverlay(null),
  };

  const notices = state.notices.filter(
    (n) =>
      !dismissed.includes(n.requestId) &&
      !(n.outcome !== null && SUCCESS_OUTCOMES.has(n.outcome) && now - n.at >= SUCCESS_NOTICE_MS),
  );
  const failureDismissed = dismissedFailure !== null && dismissedFailure === state.failure;
  return (
    <main className="quor-companion cm-root" data-root="companion" data-phase={state.phase} style={SAFE_AREA}>
      <CompanionShellView
        state={state}
        client={client}
        now={now}
        nav={nav}
        link={link}
        device={device}
        draft={draft}
        hint={hint ?? backHint}
        busy={busy}
        failureDismissed={failureDismissed}
        notices={notices}
        scanner={{ available: scannerHere, scanning, message: scanMessage }}
        notifications={{
          available: notifier.available,
          offer: shouldOfferNotificationRequest(notifier.available, permission),
          line: requestFailed ? NOTIFICATIONS_REQUEST_FAILED_LINE : notificationLine(notifier.available, permission),
        }}
        backDismisses={back.kind === 'dismiss'}
        actions={actions}
      />
    </main>
  );
}

export default function CompanionRoot() {
  const { booting, user } = useSettings();
  const [tokensRead, setTokensRead] = useState(false);
  const [, setTick] = useState(0);
  useEffect(() => {
    const off = onVendorTokenChange(() => setTick((n) => n + 1));
    const read = () => setTokensRead(true);
    void vendorTokensReady().then(read, read);
    return off;
  }, []);
  if (booting || !tokensRead) {
    return (
      <main className="quor-companion cm-root cm-loading" data-root="companion" style={SAFE_AREA}>
        <BrandMark size={40} />
        <p>QuorBench — загрузка…</p>
      </main>
    );
  }
  if (user === null && !isSignedIn()) {
    return (
      <main className="quor-companion cm-root cm-welcome" data-root="companion" style={SAFE_AREA}>
        <header className="cm-appbar">
          <span className="cm-brand">QuorBench</span>
          <span className="cm-tag">Пульт</span>
        </header>
        <h1>Пульт — удалённое управление компьютером</h1>
        <p>Войдите в аккаунт Plenara: аккаунт нужен, чтобы телефон мог подключиться к вашему компьютеру.</p>
        <Suspense fallback={null}>
          <LoginScreen embedded />
        </Suspense>
      </main>
    );
  }
  return <CompanionApp />;
}
