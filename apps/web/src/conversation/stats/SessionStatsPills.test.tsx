import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { EMPTY_SESSION_METRICS, EMPTY_TOKEN_USAGE } from '../../engine/run/metrics';
import type { JournalStats } from './journalStats';
import { SessionStatsPills, placeStatsDialog, sessionDialogRows, sessionPillText } from './SessionStatsPills';

const metrics = { ...EMPTY_SESSION_METRICS, turns: 1, steps: 2, llmMs: 1500 };
const stats: JournalStats = {
  scope: 'whole-log',
  turns: 12,
  steps: 31,
  toolCalls: 40,
  llmMs: 65_000,
  toolMs: null,
  firstTokenMs: 700,
  decodeMs: null,
  startedAt: null,
  endedAt: null,
};

describe('session statistics pills', () => {
  it('the journal recount replaces turns and steps and names its source; without it the source is the loaded window', () => {
    expect(sessionPillText(metrics, stats)).toBe('12 ходов 31 шаг · данные: весь журнал сессии');
    expect(sessionPillText(metrics, null)).toBe('1 ход 2 шага · данные: загруженное окно');
    const rows = sessionDialogRows(metrics, stats, { wire: 'responses', ttftMs: 412.4 });
    expect(rows.map((r) => [r.label, r.value])).toEqual([
      ['Ходов', '12'],
      ['Шагов', '31'],
      ['Вызовов инструментов', '40'],
      ['Время LLM', '1 мин 5 с'],
      ['Время инструментов', 'нет данных'],
      ['Время до первого токена', '0.7 с'],
      ['Время генерации', 'нет данных'],
      ['Токенов в секунду (TPS)', 'нет данных'],
      ['Протокол', 'Responses · TTFT 412 мс'],
    ]);
  });

  it.each([
    // A pill low on the screen opens above it; one near the top with a tall dialog opens below.
    [
      { left: 100, top: 700, bottom: 720 },
      { width: 1200, height: 800 },
      300,
      { left: 100, top: 392, width: 360, maxHeight: 680 },
    ],
    [
      { left: 1100, top: 40, bottom: 60 },
      { width: 1200, height: 800 },
      300,
      { left: 828, top: 68, width: 360, maxHeight: 720 },
    ],
    [
      { left: 0, top: 300, bottom: 320 },
      { width: 300, height: 400 },
      100,
      { left: 12, top: 192, width: 276, maxHeight: 280 },
    ],
  ])('a pill at %o in %o places a dialog of %i px at %o', (pill, viewport, height, expected) => {
    expect(placeStatsDialog(pill, viewport, height)).toEqual(expected);
  });

  it('one dialog at a time: a click toggles, Escape closes and gives focus back to its pill', () => {
    render(<SessionStatsPills metrics={metrics} usage={EMPTY_TOKEN_USAGE} stats={null} wireTelemetry={null} />);
    const tokens = screen.getByRole('button', { name: 'Токены нет данных · Кэш-хит нет данных' });
    const session = screen.getByRole('button', { name: /данные: загруженное окно/ });
    fireEvent.click(session);
    expect(screen.getByRole('dialog', { name: 'Статистика сессии' }).textContent).toContain(
      'Числа только по загруженному окну',
    );
    fireEvent.click(tokens);
    expect(screen.queryByRole('dialog', { name: 'Статистика сессии' })).toBeNull();
    expect(screen.getByRole('dialog', { name: 'Использование токенов' })).toBeTruthy();
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(tokens);
    fireEvent.keyDown(session, { key: 'ArrowDown' });
    expect(screen.getByRole('dialog', { name: 'Статистика сессии' })).toBeTruthy();
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
