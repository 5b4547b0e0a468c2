import { describe, expect, it } from 'vitest';
import { APP_LOG_MAX_ENTRIES, appLogTail, appLogText, recordAppLog } from './appLog';

describe('application log', () => {
  it('keeps the newest 50 entries, on one line each, cut to their limits', () => {
    for (let i = 0; i < APP_LOG_MAX_ENTRIES + 5; i += 1) recordAppLog('run', `entry ${i}`);
    recordAppLog(
      `kind\nwith a very long name that goes past forty characters`,
      `line one\r\nline two ${'я'.repeat(400)}`,
    );
    const all = appLogTail();
    expect(all).toHaveLength(APP_LOG_MAX_ENTRIES);
    expect(all[0]?.message).toBe('entry 6');
    const last = all[all.length - 1]!;
    expect(last.kind).toBe('kind with a very long name that goes pas');
    expect([...last.message]).toHaveLength(300);
    expect(last.message.startsWith('line one line two я')).toBe(true);
    expect(appLogText(1)).toMatch(
      /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z kind with a very long name that goes pas: line one/,
    );
    expect(appLogTail(0)).toEqual([]);
  });
});
