import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { CompactionRow, ContinuationNote, RunDurabilityNote, compactionMeta, parseWorkerResults } from './NoteViews';

describe('note views', () => {
  it('a continuation whose text is a hidden internal note draws nothing', () => {
    const { container } = render(<ContinuationNote kind="continuation" text="<session_plan>\nплан\n</session_plan>" />);
    expect(container.innerHTML).toBe('');
  });

  it('reads the results background workers left, and shows one line per worker', () => {
    const text = [
      'Фоновые агенты завершили работу (2)',
      'Результаты фоновых агентов:',
      '',
      'Субагент w1 (проверить тесты) — готово:',
      '**Все** тесты прошли',
      'Субагент w2 (собрать пакет) — завершился с ошибкой:',
      '',
    ].join('\n');
    expect(parseWorkerResults(text)).toEqual({
      count: 2,
      workers: [
        { id: 'w1', task: 'проверить тесты', verdict: 'done', answer: '**Все** тесты прошли' },
        { id: 'w2', task: 'собрать пакет', verdict: 'failed', answer: '' },
      ],
    });
    render(<ContinuationNote kind="continuation" text={text} />);
    expect(screen.getByText('Субагенты завершили работу (2) — продолжаю')).toBeTruthy();
    expect(screen.getByText(/— Все тесты прошли/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Результаты' }));
    expect(screen.getByText('Субагент не вернул текста.')).toBeTruthy();
  });

  it.each([
    [{ beforeTokens: 1_250_000, afterTokens: 40_000, contextWindow: 2_000_000 }, '1,3M → 40k ток. (63% → 2%)'],
    [{ beforeTokens: 900, afterTokens: -5 }, '900 → 0 ток.'],
    [{ beforeTokens: 80_000, afterTokens: 9000, beforePercent: 62, afterPercent: 7 }, '80k → 9k ток. (62% → 7%)'],
  ])('compaction meta %j', (record, text) => {
    expect(compactionMeta(record)).toBe(text);
  });

  it('a fallback compaction says so and opens to its reason and summary', () => {
    render(
      <CompactionRow
        text="Кратко: сделали X"
        compaction={{ method: 'fallback', fallbackReason: 'нет модели', instruction: 'тесты' }}
      />,
    );
    expect(screen.getByText('Авто')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Сводка' }));
    expect(screen.getByText('Фокус: тесты')).toBeTruthy();
    expect(screen.getByText('Локальная сводка (нет модели).')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Скрыть' })).toBeTruthy();
  });

  it('the durability note names the server-mode cause when there is one', () => {
    const { rerender } = render(<RunDurabilityNote serverRunMode={false} localRunCause={null} />);
    expect(screen.getByTitle('Обновление страницы остановит этот ход.').textContent).toBe(
      'Если обновить страницу, этот ход прервётся.',
    );
    rerender(<RunDurabilityNote serverRunMode localRunCause="Демон не запускает агентов: ход идёт в странице." />);
    expect(screen.getByTitle('Обновление страницы остановит этот ход.').textContent).toBe(
      'Демон не запускает агентов: ход идёт в странице.',
    );
  });
});
