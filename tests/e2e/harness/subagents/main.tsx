// The subagent notices over five live workers, for the end-to-end tests: window.finishAll() ends all of
// them at once; the notification bridge records what it was asked to send in window.sent.
import { useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { SubagentToasts } from '../../../../apps/web/src/conversation/subagents/SubagentToasts';
import type { SubagentRecord } from '../../../../apps/web/src/conversation/subagents/notices';

const w = window as unknown as { finishAll?: () => void; sent: [string, string][] };
w.sent = [];
const bridge = { notify: (title: string, body: string) => void w.sent.push([title, body]) };
const ids = ['1', '2', '3', '4', '5'];

function Harness() {
  const [status, setStatus] = useState<SubagentRecord['status']>('running');
  useEffect(() => {
    w.finishAll = () => setStatus('done');
  }, []);
  return <SubagentToasts workers={ids.map((id) => ({ id, task: `Задача ${id}`, status, result: `итог ${id}` }))} bridge={bridge} />;
}

createRoot(document.getElementById('root')!).render(<Harness />);
