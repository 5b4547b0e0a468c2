import { describe, expect, it } from 'vitest';
import { createScheduleCheck } from './scheduleCheck';

describe('the schedule check', () => {
  it('sends the due texts joined by empty lines only while the session is unchanged, idle and not suppressed', async () => {
    let session: string | null = 's1';
    let active = false;
    const sent: string[] = [];
    let release: (texts: string[]) => void = () => {};
    const check = createScheduleCheck({
      currentSessionId: () => session,
      runActive: () => active,
      suppressed: () => false,
      canRun: () => true,
      send: async (prompt) => {
        sent.push(prompt);
        return true;
      },
      fireDue: () => new Promise((resolve) => (release = resolve)),
    });

    const first = check.check();
    expect(check.inProgress()).toBe(true);
    expect(await check.check()).toBe(false);
    release(['a', 'b']);
    expect(await first).toBe(true);
    expect(sent).toEqual(['a\n\nb']);

    for (const change of [() => (session = 's2'), () => (active = true)]) {
      session = 's1';
      active = false;
      const pending = check.check();
      change();
      release(['late']);
      expect(await pending).toBe(false);
    }
    expect(sent).toEqual(['a\n\nb']);
    expect(check.inProgress()).toBe(false);
  });

  it('fires nothing while no model could take the reminders', async () => {
    let fired = 0;
    const check = createScheduleCheck({
      currentSessionId: () => 's1',
      runActive: () => false,
      suppressed: () => false,
      canRun: () => false,
      send: async () => true,
      fireDue: async () => {
        fired += 1;
        return ['a'];
      },
    });
    expect(await check.check()).toBe(false);
    expect(fired).toBe(0);
  });
});
