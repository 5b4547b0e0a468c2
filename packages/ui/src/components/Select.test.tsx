import { fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { Dialog } from './Dialog';
import { Select, type SelectOption } from './Select';

const OPTIONS: SelectOption[] = [
  { value: 'gpt', label: 'GPT' },
  { value: 'gemini', label: 'Gemini' },
  { value: 'glm', label: 'GLM' },
  { value: 'qwen', label: 'Qwen' },
];

function Harness({
  initial = 'gemini',
  options = OPTIONS,
  onChange,
}: {
  initial?: string;
  options?: SelectOption[];
  onChange?: (v: string) => void;
}) {
  const [value, setValue] = useState(initial);
  return (
    <>
      <Select
        label="Модель"
        value={value}
        options={options}
        name="model"
        onChange={(v) => {
          setValue(v);
          onChange?.(v);
        }}
      />
      <button type="button">снаружи</button>
    </>
  );
}

const trigger = () => screen.getByRole('combobox');
const active = () => document.getElementById(trigger().getAttribute('aria-activedescendant') ?? '')?.textContent;

describe('Select', () => {
  it('without options does not open', async () => {
    render(<Harness options={[]} initial="" />);
    await userEvent.click(trigger());
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(trigger().getAttribute('aria-expanded')).toBe('false');
  });

  it('with a value that matches no option shows an empty trigger and opens on the first option', async () => {
    render(<Harness initial="claude" />);
    expect(trigger().textContent).toBe('');
    await userEvent.click(trigger());
    expect(active()).toBe('✓GPT');
    expect(screen.getAllByRole('option').every((o) => o.getAttribute('aria-selected') === 'false')).toBe(true);
  });

  it('keys move without wrapping, Home/End jump, Enter chooses and keeps the focus on the trigger', async () => {
    const onChange = vi.fn();
    render(<Harness onChange={onChange} />);
    trigger().focus();
    await userEvent.keyboard('{ArrowDown}');
    expect(screen.getByRole('listbox').getAttribute('aria-labelledby')).toBe(trigger().getAttribute('aria-labelledby'));
    expect(active()).toBe('✓Gemini');
    await userEvent.keyboard('{ArrowUp}{ArrowUp}{ArrowUp}');
    expect(active()).toBe('✓GPT');
    await userEvent.keyboard('{End}{ArrowDown}');
    expect(active()).toBe('✓Qwen');
    await userEvent.keyboard('{Home}{ArrowDown}{Enter}');
    expect(onChange).toHaveBeenCalledWith('gemini');
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(document.activeElement).toBe(trigger());
    expect(trigger().textContent).toBe('Gemini');
    expect((document.querySelector('input[type="hidden"][name="model"]') as HTMLInputElement).value).toBe('gemini');
  });

  it('a letter moves to the next option with that initial, not to the current one', async () => {
    render(<Harness initial="gemini" />);
    trigger().focus();
    await userEvent.keyboard('{Enter}');
    expect(active()).toBe('✓Gemini');
    await userEvent.keyboard('g');
    expect(active()).toBe('✓GLM');
    await userEvent.keyboard('g');
    expect(active()).toBe('✓GPT');
  });

  it('Escape closes, keeps the focus and does not reach outer listeners', async () => {
    const outer = vi.fn();
    document.addEventListener('keydown', outer);
    render(<Harness />);
    trigger().focus();
    await userEvent.keyboard('{Enter}{Escape}');
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(document.activeElement).toBe(trigger());
    expect(outer.mock.calls.filter(([e]) => (e as KeyboardEvent).key === 'Escape')).toHaveLength(0);
    document.removeEventListener('keydown', outer);
  });

  it('inside a dialog, Escape closes the open list and leaves the dialog open', async () => {
    const onClose = vi.fn();
    render(
      <Dialog open onClose={onClose} title="Настройки">
        <Select label="Модель" value="gpt" options={OPTIONS} onChange={() => {}} />
      </Dialog>,
    );
    trigger().focus();
    await userEvent.keyboard('{Enter}');
    expect(screen.getByRole('listbox')).toBeTruthy();
    await userEvent.keyboard('{Escape}');
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    await userEvent.keyboard('{Escape}');
    expect(onClose).toHaveBeenCalledOnce();
  });

  it('a pointer press outside closes without choosing; a click on an option chooses', async () => {
    const onChange = vi.fn();
    render(<Harness onChange={onChange} />);
    await userEvent.click(trigger());
    fireEvent.pointerDown(screen.getByRole('button', { name: 'снаружи' }));
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(onChange).not.toHaveBeenCalled();
    await userEvent.click(trigger());
    await userEvent.click(screen.getByRole('option', { name: /Qwen/ }));
    expect(onChange).toHaveBeenCalledWith('qwen');
  });

  it('the label focuses the trigger; a disabled select never opens', async () => {
    const { rerender } = render(<Select label="Модель" value="gpt" options={OPTIONS} onChange={() => {}} />);
    await userEvent.click(screen.getByText('Модель'));
    expect(document.activeElement).toBe(trigger());
    rerender(<Select label="Модель" value="gpt" options={OPTIONS} onChange={() => {}} disabled />);
    fireEvent.keyDown(trigger(), { key: 'ArrowDown' });
    expect(screen.queryByRole('listbox')).toBeNull();
  });
});
