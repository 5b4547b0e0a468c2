// The sidebar's task lists: task order, age groups, the project tree, the archive and the activity marks,
// plus the short time texts shared with the session search.
import { parsedDateMs } from '../../sessions/storage';
import { compareCodeUnits } from '../../values';

export interface TreeSession {
  id: string;
  title?: string;
  workspace_id?: string;
  updated_at?: string;
  last_opened_at?: string;
  created_at?: string;
  archived_at?: string;
}

export interface TreeProject {
  id: string;
  name: string;
  path?: string;
}

export type AgeGroupKey = 'today' | 'yesterday' | 'week' | 'earlier';
export const AGE_GROUP_TITLES: Record<AgeGroupKey, string> = {
  today: 'Сегодня',
  yesterday: 'Вчера',
  week: 'На этой неделе',
  earlier: 'Раньше',
};
const GROUP_ORDER: AgeGroupKey[] = ['today', 'yesterday', 'week', 'earlier'];

export interface AgeGroup<S extends TreeSession = TreeSession> {
  key: AgeGroupKey;
  title: string;
  sessions: S[];
}

export type Activity = 'running' | 'waiting' | null;
export const ACTIVITY_LABELS = { running: 'выполняется', waiting: 'ждёт подтверждения' } as const;

export const TASKS_PER_PROJECT = 4;
export const CONFIRM_MS = 5000;

export function isArchived(s: TreeSession): boolean {
  return typeof s.archived_at === 'string' && s.archived_at.trim() !== '';
}

/** The text the recency is read from: the first of the three dates that parses. */
export function recencyText(s: TreeSession): string | null {
  for (const text of [s.updated_at, s.last_opened_at, s.created_at])
    if (parsedDateMs(text) !== null) return text as string;
  return null;
}

export function recencyMs(s: TreeSession): number {
  const text = recencyText(s);
  return text === null ? 0 : (parsedDateMs(text) as number);
}

/** Newest first; equal times by id. */
export function taskOrder(a: TreeSession, b: TreeSession): number {
  const d = recencyMs(b) - recencyMs(a);
  if (d !== 0) return d;
  return compareCodeUnits(a.id, b.id);
}

/** One record per id: a later record replaces an earlier one in its place. */
export function uniqueSessions<S extends TreeSession>(sessions: readonly S[]): S[] {
  const byId = new Map<string, S>();
  for (const s of sessions) byId.set(s.id, s);
  return [...byId.values()];
}

function localMidnight(now: number, daysBack: number): number {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  d.setDate(d.getDate() - daysBack);
  return d.getTime();
}

export function ageGroupOf(recency: number, now: number): AgeGroupKey {
  if (recency <= 0) return 'earlier';
  if (recency >= localMidnight(now, 0)) return 'today';
  if (recency >= localMidnight(now, 1)) return 'yesterday';
  const sinceMonday = (new Date(now).getDay() + 6) % 7;
  if (recency >= localMidnight(now, sinceMonday)) return 'week';
  return 'earlier';
}

export function ageGroups<S extends TreeSession>(
  sessions: readonly S[],
  workspaceId: string,
  now: number,
): AgeGroup<S>[] {
  const groups = new Map<AgeGroupKey, S[]>();
  for (const s of activeOf(sessions, workspaceId)) {
    const key = ageGroupOf(recencyMs(s), now);
    groups.set(key, [...(groups.get(key) ?? []), s]);
  }
  return GROUP_ORDER.filter((k) => groups.has(k)).map((key) => ({
    key,
    title: AGE_GROUP_TITLES[key],
    sessions: groups.get(key) as S[],
  }));
}

function activeOf<S extends TreeSession>(sessions: readonly S[], workspaceId: string): S[] {
  return sessions.filter((s) => s.workspace_id === workspaceId && !isArchived(s)).sort(taskOrder);
}

export function projectTree<P extends TreeProject, S extends TreeSession>(
  projects: readonly P[],
  sessions: readonly S[],
) {
  return projects.map((project) => ({ project, sessions: activeOf(sessions, project.id) }));
}

export function archivedTasks<S extends TreeSession>(
  projects: readonly TreeProject[],
  sessions: readonly S[],
  shownId: string | null,
): S[] {
  const ids = projects.length > 1 ? new Set(projects.map((p) => p.id)) : new Set(shownId ? [shownId] : []);
  return sessions.filter((s) => isArchived(s) && ids.has(s.workspace_id ?? '')).sort(taskOrder);
}

export interface RunMarks {
  currentSessionId: string | null;
  streaming: boolean;
  awaitingDecision: boolean;
  workers: readonly { status?: unknown; sessionId?: unknown }[];
}

export function activityOf(sessionId: string, marks: RunMarks): Activity {
  if (sessionId === marks.currentSessionId) {
    if (marks.awaitingDecision) return 'waiting';
    if (marks.streaming) return 'running';
  }
  return marks.workers.some((w) => w.status === 'running' && w.sessionId === sessionId) ? 'running' : null;
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

export function compactAge(text: string | null | undefined, now: number): string {
  const ms = parsedDateMs(text);
  if (ms === null) return '';
  const age = Math.max(0, now - ms);
  if (age < MINUTE) return 'сейчас';
  if (age < HOUR) return `${Math.floor(age / MINUTE)}м`;
  if (age < DAY) return `${Math.floor(age / HOUR)}ч`;
  const days = Math.floor(age / DAY);
  if (days < 30) return `${days}д`;
  if (days < 365) return `${Math.min(11, Math.floor(days / 30))}м`;
  return `${Math.floor(days / 365)}г`;
}

const MONTHS = ['янв', 'фев', 'мар', 'апр', 'мая', 'июн', 'июл', 'авг', 'сен', 'окт', 'ноя', 'дек'];

export function relativeTime(text: string | null | undefined, now: number): string {
  const ms = parsedDateMs(text);
  if (ms === null) return '';
  const age = now - ms;
  if (age < MINUTE) return 'только что';
  if (age < HOUR) return `${Math.floor(age / MINUTE)} мин`;
  if (ms >= localMidnight(now, 0)) return `${Math.floor(age / HOUR)} ч`;
  if (ms >= localMidnight(now, 1)) return 'вчера';
  const d = new Date(ms);
  const base = `${d.getDate()} ${MONTHS[d.getMonth()]}`;
  return d.getFullYear() === new Date(now).getFullYear() ? base : `${base} ${d.getFullYear()}`;
}

// Built once: making a formatter costs far more than formatting, and every task row asks on each render.
let openedFormat: Intl.DateTimeFormat | null = null;

export function openedTitle(text: string | null | undefined): string {
  const ms = parsedDateMs(text);
  if (ms === null) return `Открыт: ${text ?? ''}`;
  openedFormat ??= new Intl.DateTimeFormat('ru-RU', { dateStyle: 'long', timeStyle: 'short' });
  return `Открыт: ${openedFormat.format(new Date(ms))}`;
}
