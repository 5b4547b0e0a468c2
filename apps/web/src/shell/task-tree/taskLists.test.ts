import { describe, expect, it } from 'vitest';
import {
  activityOf,
  ageGroupOf,
  ageGroups,
  archivedTasks,
  compactAge,
  relativeTime,
  uniqueSessions,
  type TreeSession,
} from './taskLists';

// Local times, so the cases hold in any time zone. 20 Dec 2026 is a Sunday, 21 Dec a Monday.
const local = (d: number, h = 12, m = 0) => new Date(2026, 11, d, h, m).getTime();
const iso = (ms: number) => new Date(ms).toISOString();
const SUNDAY = local(20);
const MONDAY = local(21);

describe('ageGroupOf', () => {
  it.each([
    ['Sunday: the previous Monday is this week', local(14, 9), SUNDAY, 'week'],
    ['Sunday: Saturday is yesterday', local(19, 23, 59), SUNDAY, 'yesterday'],
    ['Sunday: local midnight is today', local(20, 0), SUNDAY, 'today'],
    ['Sunday: the Sunday before is earlier', local(13, 12), SUNDAY, 'earlier'],
    ['Monday: the previous Monday is earlier', local(14, 9), MONDAY, 'earlier'],
    ['Monday: Sunday is yesterday, not this week', local(20, 1), MONDAY, 'yesterday'],
    ['no recency is earlier', 0, MONDAY, 'earlier'],
  ])('%s', (_name, recency, now, group) => {
    expect(ageGroupOf(recency, now)).toBe(group);
  });
});

describe('ageGroups', () => {
  const s = (id: string, updated: string | undefined, extra: Partial<TreeSession> = {}): TreeSession => ({
    id,
    workspace_id: 'w',
    updated_at: updated,
    ...extra,
  });

  it('groups active tasks of the project newest first, ties by id, undated last under "Раньше"', () => {
    const sessions = [
      s('b', iso(local(20, 9))),
      s('a', iso(local(20, 9))),
      s('undated', 'not a date', { last_opened_at: '', created_at: 'later' }),
      s('fallback', undefined, { last_opened_at: iso(local(19, 10)) }),
      s('old', iso(local(1))),
      s('archived', iso(local(20, 10)), { archived_at: iso(local(20, 11)) }),
      s('blank-archive', iso(local(20, 8)), { archived_at: '  ' }),
      s('elsewhere', iso(local(20, 10)), { workspace_id: 'x' }),
    ];
    const groups = ageGroups(sessions, 'w', SUNDAY).map((g) => [g.title, g.sessions.map((x) => x.id)]);
    expect(groups).toEqual([
      ['Сегодня', ['a', 'b', 'blank-archive']],
      ['Вчера', ['fallback']],
      ['Раньше', ['old', 'undated']],
    ]);
  });

  it('keeps one record per id, the later one in the earlier place', () => {
    const list = uniqueSessions([s('a', 'x', { title: 'old' }), s('b', 'y'), s('a', 'z', { title: 'new' })]);
    expect(list.map((x) => [x.id, x.title])).toEqual([
      ['a', 'new'],
      ['b', undefined],
    ]);
  });

  it('shows archived tasks of existing projects with several projects, else only of the shown one', () => {
    const sessions = [
      s('w1', iso(local(1)), { archived_at: 'yes' }),
      s('x1', iso(local(2)), { workspace_id: 'x', archived_at: 'yes' }),
      s('gone', iso(local(3)), { workspace_id: 'removed', archived_at: 'yes' }),
      s('live', iso(local(4))),
    ];
    const two = [
      { id: 'w', name: 'W' },
      { id: 'x', name: 'X' },
    ];
    expect(archivedTasks(two, sessions, 'w').map((x) => x.id)).toEqual(['x1', 'w1']);
    expect(archivedTasks([two[0]!], sessions, 'w').map((x) => x.id)).toEqual(['w1']);
    expect(archivedTasks([], sessions, null)).toEqual([]);
  });
});

describe('time texts', () => {
  const now = local(20, 12);
  it.each([
    [now - 30_000, 'сейчас'],
    [now - 45 * 60_000, '45м'],
    [now - 23 * 3600_000, '23ч'],
    [now - 29 * 86400_000, '29д'],
    [now - 45 * 86400_000, '1м'],
    [now - 364 * 86400_000, '11м'],
    [now - 800 * 86400_000, '2г'],
  ])('compactAge of %s is %s', (at, text) => {
    expect(compactAge(iso(at), now)).toBe(text);
  });

  it.each([
    [iso(now - 20_000), 'только что'],
    [iso(now - 5 * 60_000), '5 мин'],
    [iso(local(20, 1)), '11 ч'],
    [iso(local(19, 23)), 'вчера'],
    [iso(local(3, 8)), '3 дек'],
    [iso(new Date(2025, 4, 9).getTime()), '9 мая 2025'],
    ['garbage', ''],
  ])('relativeTime of %s is %s', (text, expected) => {
    expect(relativeTime(text, now)).toBe(expected);
  });

  it('has no age for an unparsable date', () => {
    expect(compactAge('soon', now)).toBe('');
    expect(compactAge(undefined, now)).toBe('');
  });
});

describe('activityOf', () => {
  const base = {
    currentSessionId: 'cur',
    streaming: false,
    awaitingDecision: false,
    workers: [] as { status?: string; sessionId?: string }[],
  };
  it.each([
    ['current and awaiting a decision', 'cur', { awaitingDecision: true, streaming: true }, 'waiting'],
    ['current and streaming', 'cur', { streaming: true }, 'running'],
    ['another session while the current one streams', 'other', { streaming: true }, null],
    [
      'a running worker of another session',
      'other',
      { workers: [{ status: 'running', sessionId: 'other' }] },
      'running',
    ],
    ['a finished worker', 'other', { workers: [{ status: 'done', sessionId: 'other' }] }, null],
    ['nothing going on', 'cur', {}, null],
  ])('%s', (_name, id, marks, expected) => {
    expect(activityOf(id, { ...base, ...marks })).toBe(expected);
  });
});
