import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ApprovalCard } from '../cards/ApprovalCard';
import { DiffPreview } from './DiffPreview';
import { DiffViewer } from './DiffViewer';
import { createDiffWorkerClient } from './workerClient';
import { diffPreviewStats, diffSummary, DIFF_STATS_CACHE_LIMIT } from './stats';

const file = (n: number, change?: (i: number) => string | null) =>
  `${Array.from({ length: n }, (_, i) => change?.(i) ?? `line ${i + 1}`).join('\n')}\n`;

const rowTexts = (container: HTMLElement) =>
  [...container.querySelectorAll('.dsh-diff-row')].map((row) =>
    [...row.children]
      .map((cell) => cell.textContent)
      .join(' ')
      .replace(/\s+/g, ' ')
      .trim(),
  );

describe('diff preview statistics', () => {
  it('summarises complete and incomplete diffs', () => {
    expect(diffSummary({ path: 'a.ts', before: 'x\ny\n', after: 'x\nz\nw\n' })).toBe('a.ts · +2 −1');
    const big = file(2500);
    expect(diffSummary({ path: 'big.ts', before: big, after: file(2500, (i) => (i === 5 ? 'x' : null)) })).toBe(
      'big.ts · +≥1 −≥1 · показаны не все изменения — файл слишком большой для полного диффа (лимит 2000 строк)',
    );
  });

  it('evicts the oldest of 25 entries, a hit not refreshing it', () => {
    const previews = Array.from({ length: DIFF_STATS_CACHE_LIMIT + 1 }, (_, i) => ({
      path: 'p',
      before: `evict ${i}`,
      after: 'z',
    }));
    const first = diffPreviewStats(previews[0]!);
    for (const preview of previews.slice(1, DIFF_STATS_CACHE_LIMIT)) diffPreviewStats(preview);
    expect(diffPreviewStats(previews[0]!)).toBe(first);
    diffPreviewStats(previews[DIFF_STATS_CACHE_LIMIT]!);
    expect(diffPreviewStats(previews[0]!)).not.toBe(first);
  });
});

describe('DiffPreview', () => {
  it('shows hunks with two lines around each change and counts what it hides', () => {
    const before = file(60);
    const after = file(60, (i) => (i === 9 ? 'ten' : i === 40 ? 'forty-one' : null));
    const { container } = render(<DiffPreview preview={{ path: 'f.txt', before, after }} />);
    expect(rowTexts(container)).toEqual([
      '⋯ скрыто 7 неизменённых строк',
      '8 line 8',
      '9 line 9',
      '10 - line 10',
      '10 + ten',
      '11 line 11',
      '12 line 12',
      '⋯ скрыто 26 неизменённых строк',
      '39 line 39',
      '40 line 40',
      '41 - line 41',
      '41 + forty-one',
      '42 line 42',
      '43 line 43',
      '⋯ скрыто 17 неизменённых строк',
    ]);
  });

  it('cuts hunks to the row budget and says that changes are hidden', () => {
    const before = file(40);
    const after = file(40, (i) => (i >= 5 && i < 15 ? `new ${i}` : null));
    const { container } = render(<DiffPreview preview={{ path: 'f.txt', before, after }} maxLines={6} />);
    const texts = rowTexts(container);
    expect(texts.filter((t) => !t.startsWith('⋯'))).toHaveLength(6);
    expect(texts.at(-1)).toBe('⋯ скрыта 41 строка');
  });

  it('switches to the whole file and back, keeping the choice for the same preview', () => {
    const before = file(30);
    const after = file(30, (i) => (i === 15 ? 'middle' : null));
    const preview = { path: 'w.txt', before, after };
    const { container, unmount } = render(<DiffPreview preview={preview} />);
    fireEvent.click(screen.getByRole('button', { name: 'Показать весь файл' }));
    expect(container.querySelectorAll('.dsh-diff-row')).toHaveLength(31);
    unmount();
    const again = render(<DiffPreview preview={preview} />);
    expect(again.container.querySelector('[data-expanded="true"]')).not.toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Свернуть контекст' }));
    expect(again.container.querySelectorAll('.dsh-diff-row').length).toBeLessThan(10);
  });

  it('lists an unchanged file briefly and offers no whole-file view for an incomplete diff', () => {
    const same = file(20);
    const { container } = render(<DiffPreview preview={{ path: 's', before: same, after: same }} />);
    expect(rowTexts(container).at(-1)).toBe('⋯ скрыто 6 неизменённых строк');
    const big = file(2100);
    const large = render(
      <DiffPreview preview={{ path: 'b', before: big, after: file(2100, (i) => (i === 1000 ? 'x' : null)) }} />,
    );
    expect(within(large.container).queryByRole('button', { name: 'Показать весь файл' })).toBeNull();
    expect(within(large.container).getByText(/файл слишком большой для полного диффа/)).toBeTruthy();
  });
});

describe('a write that only adds the final newline', () => {
  it('is a changed last line in the approval card, never an unchanged file', () => {
    const preview = { path: 'notes.txt', before: 'a\nb', after: 'a\nb\n' };
    const { container } = render(
      <ApprovalCard
        entry={{
          callId: 'c',
          command: 'write notes.txt',
          approvalKind: 'write',
          origin: 'main',
          preview,
        }}
        onAllow={() => {}}
        onDeny={() => {}}
      />,
    );
    expect(screen.getByText('notes.txt · +1 −1')).toBeTruthy();
    expect(rowTexts(container)).toEqual(['1 a', '2 - b', '2 + b']);
    expect(container.textContent).not.toMatch(/неизменённ/);
  });
});

describe('DiffViewer', () => {
  it('shows hunk headers, gap separators and the counts from the worker', async () => {
    const before = file(40);
    const after = file(40, (i) => (i === 4 ? 'five' : null)).replace('line 31\n', 'line 31\nextra\n');
    const client = createDiffWorkerClient(() => null);
    const { container } = render(<DiffViewer path="src/x.ts" before={before} after={after} client={client} />);
    expect(screen.getByText('Расчёт диффа…')).toBeTruthy();
    await act(async () => {});
    expect(container.querySelector('.diff-viewer-counts')?.textContent).toBe('+2 −1');
    expect([...container.querySelectorAll('.diff-viewer-hunk')].map((h) => h.textContent)).toEqual([
      '@@ -2,7 +2,7 @@',
      '@@ -29,6 +29,7 @@',
    ]);
    expect(container.querySelector('.diff-viewer-gap')?.textContent).toBe('20 строк пропущено');
    expect(container.querySelector('.diff-viewer-line[data-type="remove"] .diff-viewer-sign')?.textContent).toBe(
      '\u2212',
    );
  });

  it('caps the rendered lines at 600 until asked, and shows both texts of an incomplete diff', async () => {
    const before = file(2100);
    const after = file(2100, (i) => (i >= 1000 && i < 1310 ? `new ${i}` : null));
    const { container } = render(
      <DiffViewer path="big" before={before} after={after} client={createDiffWorkerClient(() => null)} />,
    );
    await act(async () => {});
    expect(screen.getByText('Дифф слишком большой — показана часть изменений.')).toBeTruthy();
    expect(container.querySelectorAll('.diff-viewer-line')).toHaveLength(600);
    expect(screen.getByText('Показаны первые 600 из 626 строк')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Все строки' }));
    expect(container.querySelectorAll('.diff-viewer-line')).toHaveLength(626);
    expect(screen.getByText('было')).toBeTruthy();
    expect(container.querySelector('.diff-viewer-counts')?.getAttribute('title')).toContain('показана часть изменений');
  }, 20_000);
});
