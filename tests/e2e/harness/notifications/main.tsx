// The workspace notification bridge inside the real hub, whose run engine the test feeds through
// `window.quorFeed({ activeRunId, pendingApprovals, pendingQuestions })`.
import { useSyncExternalStore } from 'react';
import { createRoot } from 'react-dom/client';
import '../../../../packages/ui/src/quor-ui.css';
import { NotificationBridge, NotificationNotice } from '../../../../apps/web/src/companion/notifications/NotificationBridge';
import { AppProvider } from '../../../../apps/web/src/shell/app-state/AppProvider';
import { INERT_RUN_ENGINE, type RunEngineSlots } from '../../../../apps/web/src/shell/app-state/slots';

let fed: Partial<RunEngineSlots> = {};
const listeners = new Set<() => void>();
(window as unknown as Record<string, unknown>)['quorFeed'] = (values: Partial<RunEngineSlots>) => {
  fed = values;
  for (const l of listeners) l();
};

function useFedRunEngine(): RunEngineSlots {
  const values = useSyncExternalStore(
    (l) => (listeners.add(l), () => listeners.delete(l)),
    () => fed,
  );
  return { ...INERT_RUN_ENGINE, ...values };
}

createRoot(document.getElementById('root')!).render(
  <AppProvider useRunEngine={useFedRunEngine}>
    <NotificationBridge />
    <div data-testid="ready">
      <NotificationNotice variant="inline" />
    </div>
  </AppProvider>,
);
