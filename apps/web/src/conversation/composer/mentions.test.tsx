import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import type { MentionChip } from '../../engine/tools/mentions';
import { Composer } from './Composer';
import { mentionChipStatus, mentionPopupHead } from './mentions';

const ENTRIES = [
  { path: 'src', isDir: true },
  { path: 'src/main.ts', isDir: false },
  { path: 'README.md', isDir: false },
];

function Harness({
  initial,
  streaming = false,
  onSubmit = () => {},
  preview,
}: {
  initial: string;
  streaming?: boolean;
  onSubmit?: () => void;
  preview?: (chip: MentionChip) => Promise<string>;
}) {
  const [draft, setDraft] = useState(initial);
  const [chips, setChips] = useState<MentionChip[]>([]);
  return (
    <>
      <Composer
        draft={draft}
        onDraftChange={setDraft}
        onSubmit={onSubmit}
        onStop={() => {}}
        streaming={streaming}
        enterBehavior="send"
        models={[{ value: 'm', label: 'M', provider: 'p' }]}
        selectedModel="m"
        hasConfiguredProviders
        mentions={{ entries: ENTRIES, bound: true, chips, onChipsChange: setChips, ...(preview ? { preview } : {}) }}
      />
      <output data-testid="draft">{draft}</output>
      <output data-testid="chips">{chips.map((c) => c.token).join(' ')}</output>
    </>
  );
}

const field = () => screen.getByRole('textbox', { name: 'Задача для агента' }) as HTMLTextAreaElement;

function caretAt(position: number) {
  field().setSelectionRange(position, position);
  fireEvent.keyUp(field(), { key: 'ArrowLeft' });
}

describe('mentions in the composer', () => {
  it('takes a suggestion for "@ma" out of the draft and adds it as a chip', () => {
    const onSubmit = vi.fn();
    render(<Harness initial="see @ma now" onSubmit={onSubmit} />);
    caretAt(7);
    const list = screen.getByRole('listbox', { name: 'Упоминания контекста' });
    expect(list.textContent).toContain('Файлы · ma');
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(onSubmit).not.toHaveBeenCalled();
    expect(screen.getByTestId('draft').textContent).toBe('see now');
    expect(screen.getByTestId('chips').textContent).toBe('@file:src/main.ts');
    fireEvent.click(screen.getByRole('button', { name: 'Убрать из контекста: src/main.ts' }));
    expect(screen.getByTestId('chips').textContent).toBe('');
  });

  it('opens after "(" but not inside a word, closes on Escape, and only notes while a turn runs', () => {
    const { unmount } = render(<Harness initial="mail@x" />);
    caretAt(6);
    expect(screen.queryByRole('listbox', { name: 'Упоминания контекста' })).toBeNull();
    unmount();
    const second = render(<Harness initial="(@sr" />);
    caretAt(4);
    expect(screen.getByRole('listbox', { name: 'Упоминания контекста' })).toBeTruthy();
    fireEvent.keyDown(field(), { key: 'Escape' });
    expect(screen.queryByRole('listbox', { name: 'Упоминания контекста' })).toBeNull();
    second.unmount();
    render(<Harness initial="@" streaming />);
    caretAt(1);
    expect(screen.getByRole('note').textContent).toBe(
      'упоминания подставляются только в новую задачу; в текущий ход текст уходит без контекста',
    );
  });

  it('checks typed chips against the file list', () => {
    expect(
      mentionChipStatus({ kind: 'folder', token: '@folder:src/main.ts', path: 'src/main.ts' }, ENTRIES),
    ).toMatchObject({
      status: 'missing',
      note: 'папка не найдена в проекте',
    });
    expect(mentionChipStatus({ kind: 'file', token: '@file:x', path: 'x' }, null).status).toBe('unverified');
    expect(mentionChipStatus({ kind: 'git', token: '@git', path: '' }, ENTRIES).status).toBe('unavailable');
    expect(mentionChipStatus({ kind: 'file', token: '@file:README.md', path: 'README.md' }, ENTRIES).status).toBe('ok');
    render(<Harness initial="look at @file:nope.ts" />);
    expect(screen.getByText('файл не найден в проекте')).toBeTruthy();
  });

  it('opens one chip preview at a time: reading, then the body cut with its note, then closed', async () => {
    const reads: Record<string, (text: string) => void> = {};
    const preview = vi.fn((chip: MentionChip) => new Promise<string>((done) => (reads[chip.path] = done)));
    render(<Harness initial="see @file:README.md and @folder:src" preview={preview} />);
    fireEvent.click(screen.getByText('README.md'));
    const region = screen.getByRole('region', { name: 'Предпросмотр README.md' });
    expect(region.textContent).toContain('читаю…');
    await act(async () => reads['README.md']!('x'.repeat(1200)));
    expect(region.querySelector('pre')!.textContent).toBe('x'.repeat(1000));
    expect(region.textContent).toContain('показаны первые 1000 символов из 1200');
    fireEvent.click(screen.getByText('src'));
    expect(screen.queryByRole('region', { name: 'Предпросмотр README.md' })).toBeNull();
    await act(async () => reads.src!('src/main.ts'));
    expect(screen.getByRole('region', { name: 'Предпросмотр src' }).textContent).toContain('src/main.ts');
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть' }));
    expect(screen.queryByRole('region')).toBeNull();
  });

  it('heads the list by what it holds', () => {
    const s = (kind: 'file' | 'folder' | 'repo') => ({
      kind,
      token: '',
      path: '',
      label: '',
      available: true,
      note: '',
    });
    expect(mentionPopupHead([s('repo'), s('file')], '')).toBe('Контекст');
    expect(mentionPopupHead([s('file'), s('folder')], 'sr')).toBe('Файлы и папки · sr');
    expect(mentionPopupHead([s('folder')], ' ')).toBe('Папки');
  });
});
