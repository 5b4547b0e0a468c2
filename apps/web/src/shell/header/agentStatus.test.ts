import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { clockText, deriveStatus, statusTime, statusTitle, type AgentStatus, type StatusInputs } from './agentStatus';
import { StatusHandOver } from './statusHandOver';

const idle: AgentStatus = { kind: 'idle' };
const running: AgentStatus = { kind: 'running', since: 1000 };
const reconnecting: AgentStatus = { kind: 'reconnecting', since: 1000 };
const waiting: AgentStatus = { kind: 'waiting', since: 2000, deadline: null };
const paused: AgentStatus = { kind: 'paused' };

describe('the status hand-over', () => {
  let shown: AgentStatus[];
  let handOver: StatusHandOver;
  const start = (initial: AgentStatus) => {
    shown = [];
    handOver = new StatusHandOver(initial, 's1', (s) => shown.push(s));
  };
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    handOver.dispose();
    vi.useRealTimers();
  });

  it.each([
    ['running → idle', running, idle, 160],
    ['running → reconnecting', running, reconnecting, 160],
    ['reconnecting → idle', reconnecting, idle, 160],
    ['running → waiting', running, waiting, 120],
    ['idle → running', idle, running, 0],
    ['running → paused', running, paused, 0],
    ['waiting → running', waiting, running, 0],
  ])('%s waits %i ms', (_name, from, to, delay) => {
    start(from);
    handOver.update(to, 's1');
    if (delay > 0) {
      vi.advanceTimersByTime(delay - 1);
      expect(handOver.shown).toBe(from);
      vi.advanceTimersByTime(1);
    }
    expect(handOver.shown).toEqual(to);
    expect(shown).toEqual([to]);
  });

  it('keeps "running" without flicker when a turn ends and restarts within 160 ms', () => {
    start(running);
    handOver.update(idle, 's1');
    vi.advanceTimersByTime(100);
    handOver.update(running, 's1');
    vi.advanceTimersByTime(500);
    expect(shown).toEqual([]);
    expect(handOver.shown).toBe(running);
  });

  it('lets a newer change cancel a waiting one, and adopts a session change at once', () => {
    start(running);
    handOver.update(idle, 's1');
    handOver.update(paused, 's1');
    expect(shown).toEqual([paused]);
    handOver.update(running, 's1');
    handOver.update(idle, 's2');
    vi.advanceTimersByTime(500);
    expect(shown).toEqual([paused, running, idle]);
  });

  it('changes nothing for an equal state', () => {
    start(running);
    handOver.update({ kind: 'running', since: 1000 }, 's1');
    expect(shown).toEqual([]);
  });
});

describe('deriveStatus', () => {
  const base: StatusInputs = {
    streaming: false,
    paused: false,
    reconnecting: false,
    chatError: null,
    approvals: [],
    questions: [],
    runStart: 500,
  };
  it.each<[string, Partial<StatusInputs>, AgentStatus]>([
    [
      'an automatic approval is ignored',
      { streaming: true, approvals: [{ askedAt: 10, auto: true }, { autoApproved: true }] },
      { kind: 'running', since: 500 },
    ],
    [
      'waiting since the earliest ask until the earliest deadline; items without deadline left out',
      {
        streaming: true,
        approvals: [
          { askedAt: 30, expiresAt: 900 },
          { askedAt: 20, expiresAt: 100, noDeadline: true },
        ],
        questions: [{ askedAt: 0, expiresAt: 700 }],
      },
      { kind: 'waiting', since: 20, deadline: 700 },
    ],
    ['paused before reconnecting', { streaming: true, paused: true, reconnecting: true }, { kind: 'paused' }],
    ['reconnecting while streaming', { streaming: true, reconnecting: true }, { kind: 'reconnecting', since: 500 }],
    ['an error when not streaming', { chatError: 'нет сети' }, { kind: 'error', detail: 'нет сети' }],
    ['idle otherwise', {}, { kind: 'idle' }],
  ])('%s', (_name, input, expected) => {
    expect(deriveStatus({ ...base, ...input })).toEqual(expected);
  });
});

describe('status time', () => {
  it.each([
    [65_000, '01:05'],
    [3_600_000 + 61_000, '1:01:01'],
    [0, '00:00'],
  ])('clockText(%i) is %s', (ms, text) => {
    expect(clockText(ms)).toBe(text);
  });

  it('counts a deadline down, then drops the time and says the wait expired', () => {
    const status: AgentStatus = { kind: 'waiting', since: 0, deadline: 120_000 };
    expect(statusTime(status, 0)).toBe('02:00');
    expect(statusTitle(status, 1000)).toBe('Осталось 01:59 — столько же показывает карточка решения');
    expect(statusTime(status, 120_000)).toBe('');
    expect(statusTitle(status, 120_000)).toBe('Срок ожидания истёк');
  });

  it('shows elapsed time while running but not while waiting without deadline', () => {
    expect(statusTitle({ kind: 'running', since: 0 }, 61_000)).toBe('Выполняется 01:01');
    expect(statusTime({ kind: 'waiting', since: 0, deadline: null }, 61_000)).toBe('');
    expect(statusTitle({ kind: 'error', detail: 'x' }, 0)).toBe('Остановился с ошибкой: x');
    expect(statusTime({ kind: 'running', since: NaN }, 5)).toBe('');
  });
});
