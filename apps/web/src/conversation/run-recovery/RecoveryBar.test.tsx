import { fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { writeInflightRun, readInflightRun, type InflightRunRecord } from '../../engine/recovery/inflightRun';
import { dismissRecovered, recoveryAtStartup, resumeRecovered } from '../../engine/recovery/runRecovery';
import { RecoveryBar } from './RecoveryBar';

const NOW = 1_700_000_000_000;
const record = (extra: Partial<InflightRunRecord> = {}): InflightRunRecord => ({
  runId: 'run-1',
  sessionId: 's1',
  startedAt: NOW - 5000,
  updatedAt: NOW - 120_000 + 5000,
  turnIndex: 1,
  model: 'm',
  streamedText: 'Часть ответа',
  truncated: false,
  ...extra,
});

afterEach(() => localStorage.clear());

describe('run recovery', () => {
  it('offers a fresh record of the restored session and clears any other silently', () => {
    writeInflightRun(record({ startedAt: NOW - 200_000, updatedAt: NOW - 120_000 }));
    const earlier = readInflightRun();
    expect(recoveryAtStartup(earlier, 's1', NOW)?.record.streamedText).toBe('Часть ответа');
    expect(recoveryAtStartup(earlier, 's2', NOW)).toBeNull();
    expect(readInflightRun()).toBeNull();
  });

  it("neither offers nor clears a record this page's own run wrote after it started", () => {
    const own = record({ runId: 'run-own', startedAt: NOW - 1000, updatedAt: NOW - 500 });
    writeInflightRun(own);
    expect(recoveryAtStartup(null, 's1', NOW)).toBeNull();
    expect(recoveryAtStartup(record({ runId: 'run-old', sessionId: 's2' }), 's1', NOW)).toBeNull();
    expect(readInflightRun()).toEqual(own);
  });

  it('keeps the bar when resuming does not start, and clears the record when it does', () => {
    const offer = { notice: 'n', record: record() };
    writeInflightRun(offer.record);
    const host = { setPausedPartial: vi.fn(), resumeRun: vi.fn(() => 'no_run' as const), hide: vi.fn() };
    expect(resumeRecovered(offer, host)).toBe(false);
    expect(host.setPausedPartial).toHaveBeenCalledWith('Часть ответа');
    expect(host.hide).not.toHaveBeenCalled();
    expect(readInflightRun()).not.toBeNull();
    expect(resumeRecovered(offer, { ...host, resumeRun: () => 'resumed' })).toBe(true);
    expect(readInflightRun()).toBeNull();
    dismissRecovered(host);
    expect(host.setPausedPartial).toHaveBeenLastCalledWith(null);
  });

  it('renders the bar with its two actions only while resumable', () => {
    const resume = vi.fn();
    const dismiss = vi.fn();
    const { rerender } = render(
      <RecoveryBar recovery={{ notice: 'Запуск был прерван', canResume: true, resume, dismiss }} />,
    );
    expect(screen.getByTestId('run-recovery').textContent).toContain('Прерванный запуск');
    fireEvent.click(screen.getByText('Продолжить'));
    fireEvent.click(screen.getByText('Завершить'));
    expect(resume).toHaveBeenCalledTimes(1);
    expect(dismiss).toHaveBeenCalledTimes(1);
    rerender(<RecoveryBar recovery={null} />);
    expect(screen.queryByTestId('run-recovery')).toBeNull();
  });
});
