// The chat panel in a production bundle for the browser benchmark: a session of N turns is opened (the
// trajectory set at once, as a session switch does) and an answer streams into its last turn. The page
// measures with the performance timeline and hands the figures to the script that drives it.
import { useSyncExternalStore } from 'react';
import { createRoot } from 'react-dom/client';
import '../../../../packages/ui/src/quor-ui.css';
import { ChatPanel } from '../../src/conversation/chat/ChatPanel';
import { LocalStorageSessionTransport } from '../../src/sessions/transport';
import type { TrajectoryStep } from '../../src/sessions/transcript';
import { AppProvider } from '../../src/shell/app-state/AppProvider';
import type { HubServices } from '../../src/shell/app-state/services';
import {
  INERT_RUN_ENGINE,
  type RunEngineHost,
  type RunEngineSlots,
  type TextStore,
} from '../../src/shell/app-state/slots';
import { freshStore } from '../../src/shell/settings-panel/testing/mountPanel';
import { transcript } from '../chat';
import { answerText } from '../conversation';

const listeners = new Set<() => void>();
let liveText = '';
const live: TextStore = {
  get: () => liveText,
  subscribe: (l) => {
    listeners.add(l);
    return () => listeners.delete(l);
  },
};
const setLive = (next: string) => {
  liveText = next;
  listeners.forEach((l) => l());
};

let values: RunEngineSlots = { ...INERT_RUN_ENGINE, liveAssistantText: live };
const engineListeners = new Set<() => void>();
let host: RunEngineHost | null = null;
function useBenchEngine(h: RunEngineHost): RunEngineSlots {
  host = h;
  return useSyncExternalStore(
    (l) => {
      engineListeners.add(l);
      return () => engineListeners.delete(l);
    },
    () => values,
  );
}
const setEngine = (patch: Partial<RunEngineSlots>) => {
  values = { ...values, ...patch };
  engineListeners.forEach((l) => l());
};

const frame = () => new Promise<number>((resolve) => requestAnimationFrame(resolve));
let opened: TrajectoryStep[] = [];

async function open(turns: number): Promise<{ ms: number; cards: number; longTasks: number }> {
  const steps = transcript(turns, answerText(600));
  opened = steps;
  const messages = steps.filter((s) => s.kind === 'message' && (s.role === 'user' || s.role === 'assistant'));
  const longTasks: PerformanceEntry[] = [];
  const observer = new PerformanceObserver((list) => longTasks.push(...list.getEntries()));
  observer.observe({ type: 'longtask', buffered: false });
  await frame();
  performance.mark('open:start');
  host!.setMessages(
    messages.map((s) => ({ role: s.role === 'user' ? 'user' : 'assistant', content: s.content ?? '' })),
  );
  host!.setTrajectory(steps);
  // Shown once the cards are in the document and a frame has been drawn with them.
  while (document.querySelectorAll('.turn-card').length === 0) await frame();
  await frame();
  performance.mark('open:end');
  const ms = performance.measure(`open ${turns}`, 'open:start', 'open:end').duration;
  observer.disconnect();
  return { ms, cards: document.querySelectorAll('.turn-card').length, longTasks: longTasks.length };
}

/** Streams `chars` characters a frame for `frames` frames into a new turn; each frame's update is measured. */
async function stream(frames: number, chars: number): Promise<{ updates: number[]; intervals: number[] }> {
  const answer = answerText(frames * chars + 100);
  host!.setTrajectory([
    ...opened,
    { id: 'live-user', ts: Date.now(), kind: 'message', role: 'user', content: 'Ещё одна задача' },
  ]);
  setEngine({ streaming: true });
  await frame();
  await frame();
  const updates: number[] = [];
  const intervals: number[] = [];
  let last = await frame();
  for (let i = 1; i <= frames; i += 1) {
    const now = await frame();
    intervals.push(now - last);
    last = now;
    performance.mark('update:start');
    setLive(answer.slice(0, i * chars));
    // The store's subscribers render before the next task: a message posted now arrives after them.
    await new Promise<void>((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve();
      channel.port2.postMessage(null);
    });
    performance.mark('update:end');
    updates.push(performance.measure('update', 'update:start', 'update:end').duration);
  }
  setEngine({ streaming: false });
  return { updates, intervals };
}

(window as unknown as Record<string, unknown>)['quorBench'] = { open, stream };

const services: Partial<HubServices> = {
  store: () => freshStore(),
  createTransport: () => new LocalStorageSessionTransport(),
  isSignedIn: () => false,
  vendor: () => null,
  onVendorTokenChange: () => () => {},
  logDiagnostic: () => {},
};
createRoot(document.getElementById('root')!).render(
  <AppProvider services={services} useRunEngine={useBenchEngine}>
    <ChatPanel />
  </AppProvider>,
);
