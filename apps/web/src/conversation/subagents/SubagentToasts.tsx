// Short notices of workers that finished, at most four at a time; while the window has no focus each one
// also goes out through the workspace's notification bridge.
import { useEffect, useRef, useState } from 'react';
import { prefersReducedMotion } from '@quor/ui';
import {
  finishedNotices,
  focusSubagentCard,
  MAX_NOTICES,
  NOTICE_LIFETIME_MS,
  type SubagentNotice,
  type SubagentRecord,
  type SubagentStatus,
} from './notices';
import './subagents.css';

export interface NotificationBridge {
  notify(title: string, body: string): unknown;
}

function windowUnfocused(): boolean {
  if (typeof document === 'undefined') return false;
  return document.hidden || !document.hasFocus();
}

export function SubagentToasts({
  workers,
  bridge,
}: {
  workers: readonly SubagentRecord[];
  bridge?: NotificationBridge | null;
}) {
  const [notices, setNotices] = useState<SubagentNotice[]>([]);
  const previous = useRef(new Map<string, SubagentStatus>());
  const announced = useRef(new Set<string>());
  const first = useRef(true);
  const seq = useRef(0);
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  const dismiss = (id: string) => {
    const timer = timers.current.get(id);
    if (timer !== undefined) clearTimeout(timer);
    timers.current.delete(id);
    setNotices((list) => list.filter((n) => n.id !== id));
  };

  useEffect(() => {
    const fresh = finishedNotices(workers, previous.current, announced.current, first.current, () => ++seq.current);
    first.current = false;
    if (fresh.length === 0) return;
    for (const notice of fresh) {
      timers.current.set(
        notice.id,
        setTimeout(() => dismiss(notice.id), NOTICE_LIFETIME_MS),
      );
      if (bridge && windowUnfocused()) {
        try {
          void Promise.resolve(bridge.notify(notice.title, notice.body)).catch(() => undefined);
        } catch {
          /* a notification that cannot be shown is not the run's problem */
        }
      }
    }
    setNotices((list) => {
      const next = [...list, ...fresh];
      for (const gone of next.slice(0, Math.max(0, next.length - MAX_NOTICES))) {
        const timer = timers.current.get(gone.id);
        if (timer !== undefined) clearTimeout(timer);
        timers.current.delete(gone.id);
      }
      return next.slice(-MAX_NOTICES);
    });
  }, [workers, bridge]);

  useEffect(
    () => () => {
      for (const timer of timers.current.values()) clearTimeout(timer);
    },
    [],
  );

  return (
    <div className="subagent-toasts" role="region" aria-live="polite" aria-label="Уведомления о субагентах">
      {notices.map((n) => (
        <div key={n.id} className="subagent-toast">
          <div className="subagent-toast__title">{n.title}</div>
          <div className="subagent-toast__body">{n.body}</div>
          <div className="subagent-toast__actions">
            <button
              type="button"
              onClick={() => {
                focusSubagentCard(n.workerId, prefersReducedMotion());
                dismiss(n.id);
              }}
            >
              Показать карточку
            </button>
            <button type="button" aria-label="Закрыть уведомление" onClick={() => dismiss(n.id)}>
              ×
            </button>
          </div>
        </div>
      ))}
    </div>
  );
}
