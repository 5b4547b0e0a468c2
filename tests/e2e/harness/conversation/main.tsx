// The conversation views built as a production bundle for the end-to-end tests: an answer with code and
// links, a pending write with its approval keys, and a diff computed by the worker under the page policy.
import { useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import '../../../../packages/ui/src/quor-ui.css';
import type { ApprovalCardEntry } from '../../../../apps/web/src/conversation/cards/ApprovalCard';
import { DecisionBars } from '../../../../apps/web/src/conversation/cards/DecisionBars';
import { DiffViewer } from '../../../../apps/web/src/conversation/diff/DiffViewer';
import { MarkdownMessage } from '../../../../apps/web/src/conversation/markdown/MarkdownMessage';
import { useTranscriptFollow } from '../../../../apps/web/src/conversation/transcript/useTranscriptFollow';

const ANSWER = [
  'Готово. Подробности — [в документации](https://example.com/docs) и [здесь](javascript:alert(1)).',
  '- первый шаг',
  '- второй шаг',
  '',
  'Проверено так:',
  '',
  '```sh',
  'npm test -- --run',
  '```',
].join('\n');

const BEFORE = Array.from({ length: 300 }, (_, i) => `line ${i + 1}`).join('\n');
const AFTER = BEFORE.replace('line 120', 'line 120 changed');

const decisions: string[] = [];
(window as unknown as Record<string, unknown>)['quorDecisions'] = decisions;

// A transcript that grows while "streaming" and asks to follow on every update, as the chat panel does.
function GrowingTranscript() {
  const [lines, setLines] = useState<string[]>(() => Array.from({ length: 30 }, (_, i) => `строка ${i}`));
  const [streaming, setStreaming] = useState(true);
  const follow = useTranscriptFollow({ streaming });
  useEffect(() => {
    (window as unknown as Record<string, unknown>)['quorStopStream'] = () => setStreaming(false);
  }, []);
  useEffect(() => {
    if (!streaming) return undefined;
    const timer = setInterval(() => setLines((l) => [...l, `строка ${l.length}`]), 40);
    return () => clearInterval(timer);
  }, [streaming]);
  useEffect(() => follow.follow(), [lines, follow]);
  return (
    <div ref={follow.ref} className="chat-scroll" data-testid="transcript" style={{ height: 300, overflowY: 'auto' }}>
      {lines.map((line) => (
        <p key={line} style={{ margin: 0, height: 24 }}>
          {line}
        </p>
      ))}
    </div>
  );
}

function Harness() {
  const [approvals, setApprovals] = useState<ApprovalCardEntry[]>([
    {
      callId: 'call-write',
      command: 'write_file src/app.ts',
      approvalKind: 'write',
      preview: { path: 'src/app.ts', before: 'export const a = 1;\n', after: 'export const a = 2;\n' },
      origin: 'main',
      expiresAt: Date.now() + 300_000,
    },
  ]);
  useEffect(() => {
    // A second request arrives later, while the owner is typing in the composer.
    (window as unknown as Record<string, unknown>)['quorQueueApproval'] = () =>
      setApprovals((list) => [
        ...list,
        { callId: 'call-shell', command: 'npm test', approvalKind: 'shell', origin: 'main', expiresAt: Date.now() + 300_000 },
      ]);
    // A write that changes every other line of a long file.
    (window as unknown as Record<string, unknown>)['quorQueueLongWrite'] = () =>
      setApprovals((list) => [
        ...list,
        {
          callId: 'call-long',
          command: 'write_file src/long.ts',
          approvalKind: 'write',
          preview: { path: 'src/long.ts', before: BEFORE, after: BEFORE.replace(/ (\d*[02468])$/gm, ' $1 changed') },
          origin: 'main',
          expiresAt: Date.now() + 300_000,
        },
      ]);
  }, []);
  const settle = (verdict: string) => (callId: string) => {
    decisions.push(`${verdict}:${callId}`);
    setApprovals((list) => list.filter((a) => a.callId !== callId));
  };
  return (
    <main>
      <section data-part="answer">
        <MarkdownMessage text={ANSWER} />
      </section>
      <section data-part="decisions">
        <DecisionBars approvals={approvals} questions={[]} workspaceSelected onAllow={settle('allow')} onDeny={settle('deny')} onAnswer={() => {}} />
      </section>
      <section data-part="composer" className="composer-capsule">
        <textarea aria-label="Задача" />
      </section>
      <section data-part="transcript">
        <GrowingTranscript />
      </section>
      <section data-part="viewer">
        <DiffViewer path="notes.txt" before={BEFORE} after={AFTER} />
      </section>
    </main>
  );
}

createRoot(document.getElementById('root')!).render(<Harness />);
