import { fireEvent, render } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { useShortcut } from './useShortcut';

function Probe({
  id,
  handler,
  allowInside,
  enabled = true,
}: {
  id: string;
  handler: () => void;
  allowInside?: string;
  enabled?: boolean;
}) {
  useShortcut(id, handler, enabled, allowInside);
  return null;
}

function Fields() {
  return (
    <>
      <input aria-label="field" />
      <div className="composer-capsule">
        <textarea aria-label="composer" />
      </div>
      <div contentEditable="true" suppressContentEditableWarning aria-label="editable">
        x
      </div>
    </>
  );
}

const ctrlK = { key: 'k', code: 'KeyK', ctrlKey: true };

describe('useShortcut', () => {
  it('runs on the page, and inside text fields only where allowed', () => {
    const palette = vi.fn();
    const sidebar = vi.fn();
    const { getByLabelText } = render(
      <>
        <Fields />
        <Probe id="palette" handler={palette} allowInside=".composer-capsule" />
        <Probe id="toggle-sidebar" handler={sidebar} />
      </>,
    );
    fireEvent.keyDown(window, ctrlK);
    expect(palette).toHaveBeenCalledTimes(1);

    getByLabelText('composer').focus();
    fireEvent.keyDown(getByLabelText('composer'), ctrlK);
    expect(palette).toHaveBeenCalledTimes(2);
    fireEvent.keyDown(getByLabelText('composer'), { key: 'b', code: 'KeyB', ctrlKey: true });
    expect(sidebar).not.toHaveBeenCalled();

    for (const label of ['field', 'editable']) {
      getByLabelText(label).focus();
      fireEvent.keyDown(getByLabelText(label), ctrlK);
    }
    expect(palette).toHaveBeenCalledTimes(2);
  });

  it('prevents the default, lets the first registration win and skips handled presses', () => {
    const first = vi.fn();
    const second = vi.fn();
    render(
      <>
        <Probe id="dismiss" handler={first} />
        <Probe id="stop-run" handler={second} />
      </>,
    );
    const event = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true, bubbles: true });
    window.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect(first).toHaveBeenCalledTimes(1);
    expect(second).not.toHaveBeenCalled();

    const handled = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true });
    handled.preventDefault();
    window.dispatchEvent(handled);
    expect(first).toHaveBeenCalledTimes(1);
  });

  it('ignores presses during composition, while disabled and for unknown ids', () => {
    const handler = vi.fn();
    const unknown = vi.fn();
    const { rerender } = render(
      <>
        <Probe id="palette" handler={handler} />
        <Probe id="no-such-shortcut" handler={unknown} />
      </>,
    );
    fireEvent.keyDown(window, { ...ctrlK, keyCode: 229 });
    fireEvent.keyDown(window, { ...ctrlK, isComposing: true });
    expect(handler).not.toHaveBeenCalled();
    rerender(<Probe id="palette" handler={handler} enabled={false} />);
    fireEvent.keyDown(window, ctrlK);
    expect(handler).not.toHaveBeenCalled();
    expect(unknown).not.toHaveBeenCalled();
  });
});
