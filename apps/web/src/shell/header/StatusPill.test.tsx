import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import { StatusPill, type StatusPillProps } from './StatusPill';

const base: StatusPillProps = {
  streaming: false,
  paused: false,
  reconnecting: false,
  chatError: null,
  approvals: [],
  questions: [],
  runStartedAt: null,
  sessionId: 's1',
  onStop: () => undefined,
};
const pill = () => screen.getByRole('status');

afterEach(() => vi.useRealTimers());

it('holds "Выполняется" for 160 ms after a turn ends, counts from when streaming was seen, and stops on request', () => {
  vi.useFakeTimers({ now: 0 });
  const onStop = vi.fn();
  const view = render(<StatusPill {...base} streaming onStop={onStop} />);
  expect(pill().dataset.state).toBe('running');
  act(() => void vi.advanceTimersByTime(3000));
  expect(pill().textContent).toContain('00:03');
  fireEvent.click(screen.getByRole('button', { name: 'Остановить выполнение' }));
  expect(onStop).toHaveBeenCalled();

  view.rerender(<StatusPill {...base} />);
  act(() => void vi.advanceTimersByTime(159));
  expect(pill().dataset.state).toBe('running');
  act(() => void vi.advanceTimersByTime(1));
  expect(pill().dataset.state).toBe('idle');
  expect(pill().textContent).toBe('Ожидает задачу');
});

it('turns to "Ждёт подтверждения" 120 ms after an approval arrives, with the deadline counting down', () => {
  vi.useFakeTimers({ now: 10_000 });
  const view = render(<StatusPill {...base} streaming runStartedAt={5000} />);
  view.rerender(
    <StatusPill {...base} streaming runStartedAt={5000} approvals={[{ askedAt: 10_000, expiresAt: 130_000 }]} />,
  );
  act(() => void vi.advanceTimersByTime(119));
  expect(pill().dataset.state).toBe('running');
  act(() => void vi.advanceTimersByTime(1));
  expect(pill().dataset.state).toBe('waiting');
  act(() => void vi.advanceTimersByTime(1880));
  expect(pill().textContent).toBe('Ждёт подтверждения01:58');
  act(() => void vi.advanceTimersByTime(120_000));
  expect(pill().title).toBe('Срок ожидания истёк');
});
