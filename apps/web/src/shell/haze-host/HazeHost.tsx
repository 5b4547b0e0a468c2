import { Suspense, lazy, useEffect, useState } from 'react';
import { useSettings } from '../app-state/AppProvider';
import { isSignedIn } from '../accountToken';
import { ENTRY_CHOICE_EVENT, readGuestChoice } from '../gateFlags';
import type { HazeAccent } from './QuorHaze';
import type { HazeMode } from './hazeMath';

const QuorHaze = lazy(() => import('./QuorHaze'));

export type { HazeAccent, HazeMode };

export function hazeMode(state: {
  booting: boolean;
  hasUser: boolean;
  signedIn: boolean;
  guest: boolean;
  hasSession: boolean;
}): HazeMode {
  if (state.booting) return 'hero';
  if (!state.hasUser && !state.signedIn && !state.guest) return 'hero';
  if (!state.hasSession) return 'hero';
  return 'active';
}

/** Writes the accent and frame attributes that switch the tokens, and hosts the page background. */
export function HazeHost() {
  const { booting, user, settings, currentSessionId } = useSettings();
  const accent: HazeAccent = settings.accent_theme === 'mono' ? 'mono' : 'teal';
  const frame = settings.frame_style === 'bento' ? 'bento' : 'ide';
  const [guest, setGuest] = useState(readGuestChoice);

  useEffect(() => {
    document.documentElement.setAttribute('data-accent', accent);
  }, [accent]);
  useEffect(() => {
    document.documentElement.setAttribute('data-frame', frame);
  }, [frame]);
  useEffect(() => {
    setGuest(readGuestChoice());
    const onChoice = () => setGuest(true);
    window.addEventListener(ENTRY_CHOICE_EVENT, onChoice);
    return () => window.removeEventListener(ENTRY_CHOICE_EVENT, onChoice);
  }, []);

  const mode = hazeMode({
    booting,
    hasUser: user !== null,
    signedIn: isSignedIn(),
    guest,
    hasSession: currentSessionId !== null,
  });
  return (
    <Suspense fallback={null}>
      <QuorHaze enabled={settings.haze_enabled !== false} accent={accent} mode={mode} />
    </Suspense>
  );
}
