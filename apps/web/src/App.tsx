import { Suspense, StrictMode, lazy, useEffect, useMemo } from 'react';
import { AppProvider, type AppState } from './shell/app-state/AppProvider';
import { ErrorBoundary } from './shell/error-boundary/ErrorBoundary';
import { HazeHost } from './shell/haze-host/HazeHost';
import { LinkNotice } from './shell/link-notice/LinkNotice';
import { chooseRoot, probeRootEnvironment, type RootKind } from './shell/rootChoice';
import { removeStartupSplash } from './shell/splash';
import { WorkspaceGate } from './shell/workspace-gate/WorkspaceGate';
import { RestartNotice } from './updates/RestartNotice';
import { UpdateBanner } from './updates/UpdateBanner';

const CompanionRoot = lazy(() => import('./companion/CompanionRoot'));

function CompanionEntry() {
  useEffect(() => {
    removeStartupSplash();
  }, []);
  return (
    <Suspense fallback={null}>
      <CompanionRoot />
    </Suspense>
  );
}

export function App({ root, initialState }: { root?: RootKind; initialState?: Partial<AppState> }) {
  const kind = useMemo(
    () => root ?? chooseRoot(probeRootEnvironment(typeof window === 'undefined' ? undefined : window)).kind,
    [root],
  );
  return (
    <ErrorBoundary>
      <AppProvider initial={initialState}>
        <HazeHost />
        {kind === 'companion' ? <CompanionEntry /> : <WorkspaceGate />}
        {/* The notices float over whichever layout was chosen. */}
        <UpdateBanner />
        <RestartNotice />
        <LinkNotice />
      </AppProvider>
    </ErrorBoundary>
  );
}

export function StrictApp() {
  return (
    <StrictMode>
      <App />
    </StrictMode>
  );
}
