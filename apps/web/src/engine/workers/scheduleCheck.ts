// The due reminders of the open session: after a run ends (and while the session sits idle) the daemon's due
// schedules are fired and their texts sent to the model as one automatic continuation.
import { fireDueReminders, type DueReminderContext } from '../../daemon/schedules';

export interface ScheduleCheckHost {
  currentSessionId(): string | null;
  /** A main run is live (or preparing). */
  runActive(): boolean;
  /** A stop suppressed automatic continuations until the next user prompt. */
  suppressed(): boolean;
  /** A model is at hand, so a fired reminder can reach it; firing without one would use the reminder up. */
  canRun(): boolean;
  /** Sends the prompt as an automatic continuation; resolves whether a run started. */
  send(prompt: string): Promise<boolean>;
  fireDue?: (context: DueReminderContext) => Promise<string[]>;
}

export interface ScheduleCheck {
  /** Fires and sends the due reminders unless a check is already running; resolves whether a run started. */
  check(): Promise<boolean>;
  inProgress(): boolean;
}

export function createScheduleCheck(host: ScheduleCheckHost): ScheduleCheck {
  const fireDue = host.fireDue ?? fireDueReminders;
  let running = false;
  return {
    async check() {
      if (running || !host.canRun()) return false;
      running = true;
      try {
        const session = host.currentSessionId();
        const texts = await fireDue({
          ownerSessionId: session,
          currentSessionId: session,
          contextLive: session !== null,
          runActive: host.runActive(),
          suppressed: host.suppressed(),
        });
        // The session may have changed, or a run started, while the daemon answered.
        if (texts.length === 0 || host.currentSessionId() !== session || host.runActive() || host.suppressed())
          return false;
        return await host.send(texts.join('\n\n'));
      } catch {
        return false;
      } finally {
        running = false;
      }
    },
    inProgress: () => running,
  };
}
