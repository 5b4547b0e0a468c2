import { Suspense, lazy, useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { makeInert } from '@quor/ui';
import { useSettings } from '../app-state/AppProvider';
import { isSignedIn, onVendorTokenChange, vendorTokensReady } from '../accountToken';
import { isOnboardingComplete, markOnboardingComplete, readGuestChoice, storeGuestChoice } from '../gateFlags';
import {
  COMPANION_ACTIVATE_EVENT,
  OPEN_HELP_EVENT,
  OPEN_INSPECTOR_EVENT,
  OPEN_SETTINGS_EVENT,
  REPLAY_ONBOARDING_EVENT,
  onShellEvent,
} from '../shellEvents';
import { removeStartupSplash } from '../splash';
import { BootLine } from './BootLine';
import { useShortcut } from '../shortcuts/useShortcut';
import { CHECKING_TEXT, useUpdateChecker } from '../../updates/checker';

const LoginScreen = lazy(() => import('../login-screen/LoginScreen'));
// Not loaded while the sign-in screen shows: the welcome view does without the frame's code.
const WorkspaceShell = lazy(() => import('../frame/WorkspaceShell').then((m) => ({ default: m.WorkspaceShell })));
const Onboarding = lazy(() => import('../onboarding/Onboarding'));
const HelpAboutDialog = lazy(() => import('../help-about/HelpAboutDialog'));

/** How long the gate waits for the keyring's answer before it offers the sign-in screen anyway. */
export const TOKEN_READ_WAIT_MS = 10_000;

/** The frame's own events: asked for while its chunk is still loading, they are handed to it once it is up. */
const FRAME_EVENTS = [OPEN_SETTINGS_EVENT, OPEN_INSPECTOR_EVENT, COMPANION_ACTIVATE_EVENT];

/** Tells the gate that the frame beside it has mounted (and listens for its events). */
function FrameUp({ onUp }: { onUp: () => void }) {
  useLayoutEffect(onUp, [onUp]);
  return null;
}

export function WorkspaceGate() {
  const { booting, user } = useSettings();
  // null until the first read after mount.
  const [guest, setGuest] = useState<boolean | null>(null);
  const [tourComplete, setTourComplete] = useState(true);
  const [replay, setReplay] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  // Stays mounted after the first opening so the dialog can play its exit.
  const [helpLoaded, setHelpLoaded] = useState(false);
  const wrapper = useRef<HTMLDivElement>(null);
  const updates = useUpdateChecker();
  // The account tokens may arrive from the keyring after the first render; the gate looks again then, and
  // holds the sign-in screen back until the keyring has answered (or kept silent for too long).
  const [, setTokenTick] = useState(0);
  const [tokensRead, setTokensRead] = useState(false);
  useEffect(() => {
    const again = () => setTokenTick((n) => n + 1);
    const read = () => setTokensRead(true);
    const off = onVendorTokenChange(again);
    const timer = setTimeout(read, TOKEN_READ_WAIT_MS);
    void vendorTokensReady().then(read, read);
    return () => {
      off();
      clearTimeout(timer);
    };
  }, []);

  useEffect(() => {
    setGuest(readGuestChoice());
    setTourComplete(isOnboardingComplete());
    const offReplay = onShellEvent(REPLAY_ONBOARDING_EVENT, () => {
      setHelpOpen(false);
      setReplay(true);
    });
    const offHelp = onShellEvent(OPEN_HELP_EVENT, () => {
      setHelpLoaded(true);
      setHelpOpen(true);
    });
    return () => {
      offReplay();
      offHelp();
    };
  }, []);

  useShortcut('help', () => {
    setHelpLoaded(true);
    setHelpOpen((open) => !open);
  });

  const guestRead = guest !== null;
  useEffect(() => {
    if (!booting && guestRead) removeStartupSplash();
  }, [booting, guestRead]);

  const onContinueGuest = useCallback(() => {
    storeGuestChoice();
    setGuest(true);
  }, []);
  const onTourDone = useCallback(() => {
    markOnboardingComplete();
    setTourComplete(true);
    setReplay(false);
  }, []);

  const signedIn = isSignedIn();
  const noAccount = user === null && !signedIn && guest !== true;
  const showBoot = booting || !guestRead || (noAccount && !tokensRead);
  const showLogin = !showBoot && noAccount;
  const showTour = !showBoot && !showLogin && (replay || (!tourComplete && (user !== null || guest === true)));
  const covered = showTour || helpOpen;

  useEffect(() => {
    if (!covered) return undefined;
    return makeInert(wrapper.current);
  }, [covered]);

  // While the workspace shows and the frame's chunk loads, the frame's events are kept; once the frame is
  // up, they are sent again, in order.
  const showWorkspace = !showBoot && !showLogin;
  const frameUp = useRef(false);
  const early = useRef<Array<{ name: string; detail: unknown }>>([]);
  useLayoutEffect(() => {
    if (!showWorkspace) return undefined;
    const offs = FRAME_EVENTS.map((name) =>
      onShellEvent(name, (detail) => {
        if (!frameUp.current) early.current.push({ name, detail });
      }),
    );
    return () => {
      offs.forEach((off) => off());
      frameUp.current = false;
      early.current = [];
    };
  }, [showWorkspace]);
  const onFrameUp = useCallback(() => {
    frameUp.current = true;
    const kept = early.current;
    early.current = [];
    for (const { name, detail } of kept) window.dispatchEvent(new CustomEvent(name, { detail }));
  }, []);

  if (showBoot) return <BootLine />;
  if (showLogin) {
    return (
      <Suspense fallback={<BootLine />}>
        <LoginScreen onContinueGuest={onContinueGuest} />
      </Suspense>
    );
  }
  return (
    <>
      <div ref={wrapper} className="workspace-gate" style={{ display: 'contents' }}>
        <Suspense fallback={<BootLine />}>
          <WorkspaceShell />
          <FrameUp onUp={onFrameUp} />
        </Suspense>
      </div>
      {showTour ? (
        <Suspense fallback={null}>
          <Onboarding onDone={onTourDone} />
        </Suspense>
      ) : null}
      {helpLoaded ? (
        <Suspense fallback={null}>
          <HelpAboutDialog
            open={helpOpen}
            onClose={() => setHelpOpen(false)}
            updates={{ ...updates, checkingText: CHECKING_TEXT }}
          />
        </Suspense>
      ) : null}
    </>
  );
}
