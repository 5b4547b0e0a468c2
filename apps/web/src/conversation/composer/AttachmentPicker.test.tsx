import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import type { Attachment } from '../../engine/tools/attachments';
import { AttachmentChips, AttachmentPicker, type AttachmentReader } from './AttachmentPicker';

const reader: AttachmentReader = async (file) => {
  if (file.name === 'broken.bin') throw new Error('Файл broken.bin не прочитан');
  return {
    id: file.name,
    name: file.name,
    mimeType: 'text/plain',
    size: file.size,
    kind: 'text',
    text: 'hello',
    truncated: false,
  };
};

function Harness() {
  const [files, setFiles] = useState<Attachment[]>([]);
  return (
    <>
      <AttachmentPicker attachments={files} onChange={setFiles} streaming={false} read={reader} />
      <AttachmentChips attachments={files} onRemove={(id) => setFiles((list) => list.filter((f) => f.id !== id))} />
    </>
  );
}

async function choose(...names: string[]) {
  const files = names.map((name) => new File(['hello'], name, { type: 'text/plain' }));
  await act(async () => {
    fireEvent.change(screen.getByTestId('attach-input'), { target: { files } });
  });
}

describe('AttachmentPicker', () => {
  it('reads picked files, refuses the same file twice and reports the first failure', async () => {
    render(<Harness />);
    await choose('a.txt', 'broken.bin');
    expect(screen.getByRole('alert').textContent).toBe('Файл broken.bin не прочитан');
    expect(screen.getByText('1 файл · 5 символов')).toBeTruthy();
    await choose('a.txt');
    expect(screen.getByText('Эти файлы уже добавлены')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Убрать a.txt' }));
    expect(screen.queryByText('1 файл · 5 символов')).toBeNull();
  });

  it('removes a chip without opening it first', async () => {
    render(<Harness />);
    await choose('a.txt');
    const remove = screen.getByRole('button', { name: 'Убрать a.txt' });
    // Outside the closed disclosure, so it shows and takes a click while the chip is folded.
    expect(remove.closest('details')).toBeNull();
    act(() => remove.click());
    expect(screen.queryByRole('button', { name: 'Убрать a.txt' })).toBeNull();
  });

  it('attaches files pasted into the composer and leaves a pasted text to the field', async () => {
    render(
      <div className="composer-capsule">
        <textarea aria-label="поле" />
        <Harness />
      </div>,
    );
    const field = screen.getByRole('textbox', { name: 'поле' });
    const text = fireEvent.paste(field, { clipboardData: { files: [], getData: () => 'текст' } });
    expect(text).toBe(true);
    const image = new File(['png'], 'shot.png', { type: 'image/png' });
    await act(async () => {
      expect(fireEvent.paste(field, { clipboardData: { files: [image] } })).toBe(false);
    });
    expect(screen.getByText('1 файл · 5 символов')).toBeTruthy();
  });

  it("shows a host failure's own message, not the object's text", async () => {
    const hostReader: AttachmentReader = () => Promise.reject({ code: 'fs_denied', message: 'Нет доступа к a.txt' });
    render(<AttachmentPicker attachments={[]} onChange={() => {}} streaming={false} read={hostReader} />);
    await choose('a.txt');
    expect(screen.getByRole('alert').textContent).toBe('Нет доступа к a.txt');
  });

  it('is off while a turn runs, saying why', () => {
    render(<AttachmentPicker attachments={[]} onChange={() => {}} streaming read={reader} />);
    expect(
      screen.getByRole('button', { name: 'Прикрепить файлы нельзя: агент сейчас работает — дождитесь конца ответа.' }),
    ).toHaveProperty('disabled', true);
  });
});
