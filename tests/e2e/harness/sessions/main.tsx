// A page that mounts the real state hub and data store with nothing around them, so the end-to-end tests
// can drive sessions and transcripts before the chat exists. It shows what a person would read.
import { createRoot } from 'react-dom/client';
import { AppProvider, useApp, type AppValue } from '../../../../apps/web/src/shell/app-state/AppProvider';
import { getSessionDataStore } from '../../../../apps/web/src/sessions/dataStore';

declare global {
  interface Window {
    __hub?: AppValue;
    __store?: ReturnType<typeof getSessionDataStore>;
  }
}

function Probe() {
  const hub = useApp();
  window.__hub = hub;
  window.__store = getSessionDataStore();
  return (
    <main data-booting={String(hub.booting)}>
      <p data-testid="session">{hub.currentSessionId ?? ''}</p>
      <p data-testid="storage-kind">{hub.sessionStorage.kind}</p>
      <p data-testid="storage-reason">{hub.sessionStorage.reason ?? ''}</p>
      <p data-testid="chat-error" role="alert">
        {hub.chatError ?? ''}
      </p>
      <ol data-testid="messages">
        {hub.messages.map((m, i) => (
          <li key={i}>{m.content}</li>
        ))}
      </ol>
      <ol data-testid="plan">
        {hub.plan.map((p) => (
          <li key={p.id}>{p.text}</li>
        ))}
      </ol>
      <p data-testid="steps">{hub.trajectory.length}</p>
    </main>
  );
}

createRoot(document.getElementById('root')!).render(
  <AppProvider>
    <Probe />
  </AppProvider>,
);
