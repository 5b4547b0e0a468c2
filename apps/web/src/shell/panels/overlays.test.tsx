import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { Dialog } from '@quor/ui';
import { TASK_DOMAINS } from '../app-state/slots';
import { FullAccessConfirm } from '../model-picker/FullAccessConfirm';
import { ProjectDialog } from '../projects/ProjectDialog';
import { useRef } from 'react';
import { isTopModal, makeInert, popModal, pushModal } from './overlayStacks';
import { useFocusTrap } from './useFocusTrap';
import { useModalKeys } from './useModalKeys';
import { usePopover } from './usePopover';

describe('modal stack', () => {
  it('the top is the last token; closing removes the last occurrence only', () => {
    const a = Symbol('a');
    const b = Symbol('b');
    pushModal(a);
    pushModal(b);
    pushModal(a);
    expect(isTopModal(a)).toBe(true);
    popModal(a);
    expect(isTopModal(b)).toBe(true);
    popModal(b);
    expect(isTopModal(a)).toBe(true);
    popModal(a);
    popModal(a); // a token that is gone changes nothing
    expect(isTopModal(a)).toBe(false);
  });
});

function Trap({ on, autofocus = false }: { on: boolean; autofocus?: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  useFocusTrap(ref, on);
  return (
    <div ref={ref}>
      <button type="button">one</button>
      <input aria-label="two" data-autofocus={autofocus ? '' : undefined} />
      <a href="#x">three</a>
    </div>
  );
}

describe('useFocusTrap', () => {
  it('focuses the marked element, cycles Tab inside and gives the focus back when released', async () => {
    const { rerender } = render(
      <>
        <button type="button">outside</button>
        <Trap on={false} autofocus />
      </>,
    );
    const outside = screen.getByRole('button', { name: 'outside' });
    outside.focus();
    rerender(
      <>
        <button type="button">outside</button>
        <Trap on autofocus />
      </>,
    );
    expect(document.activeElement).toBe(screen.getByLabelText('two'));
    fireEvent.keyDown(document, { key: 'Tab' });
    expect(document.activeElement?.textContent).toBe('three');
    fireEvent.keyDown(document, { key: 'Tab' });
    expect(document.activeElement?.textContent).toBe('one');
    fireEvent.keyDown(document, { key: 'Tab', shiftKey: true });
    expect(document.activeElement?.textContent).toBe('three');
    // A focus outside the list enters at the edge: Shift+Tab goes to the last.
    outside.focus();
    fireEvent.keyDown(document, { key: 'Tab', shiftKey: true });
    expect(document.activeElement?.textContent).toBe('three');
    rerender(
      <>
        <button type="button">outside</button>
        <Trap on={false} autofocus />
      </>,
    );
    await Promise.resolve();
    expect(document.activeElement).toBe(outside);
  });
});

describe('useFocusTrap after the background was silenced', () => {
  it('gives the focus back to the element that makeInert took it from', async () => {
    const { rerender } = render(
      <>
        <div className="wrapper">
          <button type="button">opener</button>
        </div>
        <Trap on={false} />
      </>,
    );
    const opener = screen.getByRole('button', { name: 'opener' });
    opener.focus();
    const release = makeInert(document.querySelector('.wrapper'));
    opener.blur(); // what a browser does to the focus inside an inert element
    rerender(
      <>
        <div className="wrapper">
          <button type="button">opener</button>
        </div>
        <Trap on />
      </>,
    );
    rerender(
      <>
        <div className="wrapper">
          <button type="button">opener</button>
        </div>
        <Trap on={false} />
      </>,
    );
    release();
    await Promise.resolve();
    expect(document.activeElement).toBe(opener);
  });
});

// A list overlay whose panel may stay mounted after it stops taking keys, as the palette does while it closes.
function KeyedModal({
  on,
  mounted = on,
  onKey,
}: {
  on: boolean;
  mounted?: boolean;
  onKey: (e: KeyboardEvent) => void;
}) {
  const panel = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);
  useModalKeys(on, panel, field, onKey);
  return mounted ? (
    <div ref={panel}>
      <input aria-label="запрос" ref={field} />
      <button type="button">ok</button>
    </div>
  ) : null;
}

function PlainModal({ on, marked, silence }: { on: boolean; marked: boolean; silence: boolean }) {
  const panel = useRef<HTMLDivElement>(null);
  useModalKeys(on, panel, null, null, { silence });
  return (
    <div ref={panel}>
      <button type="button" hidden>
        hidden
      </button>
      <button type="button">first</button>
      <button type="button" data-autofocus={marked ? '' : undefined}>
        marked
      </button>
    </div>
  );
}

describe('useModalKeys', () => {
  it.each([
    { marked: false, silence: true, focused: 'first', inert: true },
    { marked: true, silence: false, focused: 'marked', inert: false },
  ])(
    'without a field focuses the marked element, else the first shown one (marked $marked, silence $silence)',
    ({ marked, silence, focused, inert }) => {
      const view = (on: boolean) => (
        <>
          <div className="app-frame" />
          <PlainModal on={on} marked={marked} silence={silence} />
        </>
      );
      const { rerender } = render(view(false));
      rerender(view(true));
      expect(document.activeElement?.textContent).toBe(focused);
      expect(document.querySelector('.app-frame')!.hasAttribute('inert')).toBe(inert);
      rerender(view(false));
      expect(document.querySelector('.app-frame')!.hasAttribute('inert')).toBe(false);
    },
  );

  it('focuses the field, cycles Tab inside, passes keys on only while on top, and gives the focus back', () => {
    const onKey = vi.fn();
    const view = (on: boolean, mounted = on) => (
      <>
        <button type="button">opener</button>
        <KeyedModal on={on} mounted={mounted} onKey={onKey} />
      </>
    );
    const { rerender } = render(view(false));
    const opener = screen.getByRole('button', { name: 'opener' });
    opener.focus();
    rerender(view(true));
    const field = screen.getByLabelText('запрос');
    expect(document.activeElement).toBe(field);
    fireEvent.keyDown(field, { key: 'Tab' });
    expect(document.activeElement?.textContent).toBe('ok');
    fireEvent.keyDown(document.activeElement!, { key: 'Tab' });
    expect(document.activeElement).toBe(field);
    fireEvent.keyDown(field, { key: 'ArrowDown' });
    expect(onKey).toHaveBeenCalledTimes(1);
    expect(onKey).toHaveBeenCalledWith(expect.objectContaining({ key: 'ArrowDown' }));

    const above = Symbol('above');
    pushModal(above);
    fireEvent.keyDown(field, { key: 'Tab' });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(document.activeElement).toBe(field);
    expect(onKey).toHaveBeenCalledTimes(1);
    popModal(above);

    // Closing with the focus still inside the panel hands it back to the opener.
    rerender(view(false, true));
    expect(document.activeElement).toBe(opener);
    fireEvent.keyDown(opener, { key: 'Enter' });
    expect(onKey).toHaveBeenCalledTimes(1);
  });

  it('leaves the focus where the owner moved it, and takes it back when the panel goes with it', () => {
    const view = (on: boolean) => (
      <>
        <button type="button">opener</button>
        <button type="button">elsewhere</button>
        <KeyedModal on={on} onKey={() => {}} />
      </>
    );
    const { rerender } = render(view(false));
    const opener = screen.getByRole('button', { name: 'opener' });
    opener.focus();
    rerender(view(true));
    screen.getByRole('button', { name: 'elsewhere' }).focus();
    rerender(view(false));
    expect(document.activeElement?.textContent).toBe('elsewhere');

    opener.focus();
    rerender(view(true));
    expect(document.activeElement).toBe(screen.getByLabelText('запрос'));
    rerender(view(false));
    expect(document.activeElement).toBe(opener);
  });
});

function Menu({ id }: { id: string }) {
  const { open, setOpen, rootRef, triggerRef } = usePopover();
  return (
    <div>
      <button type="button" ref={triggerRef} onClick={() => setOpen((o) => !o)}>
        {`trigger ${id}`}
      </button>
      {open ? (
        <div ref={rootRef} role="menu" aria-label={`menu ${id}`}>
          <button type="button">{`item ${id}`}</button>
        </div>
      ) : null}
    </div>
  );
}

describe('usePopover', () => {
  it('Escape closes the top pop-over only and returns the focus to its trigger; a press or focus outside closes', () => {
    render(
      <>
        <Menu id="a" />
        <Menu id="b" />
        <p>elsewhere</p>
        <button type="button">other</button>
      </>,
    );
    // Clicks without a press: both stay open, b on top.
    fireEvent.click(screen.getByRole('button', { name: 'trigger a' }));
    fireEvent.click(screen.getByRole('button', { name: 'trigger b' }));
    act(() => void fireEvent.keyDown(window, { key: 'Escape' }));
    // b took the key (a, registered first, did not): b closed and its trigger has the focus, which in
    // turn is a focus move outside a.
    expect(screen.queryByRole('menu', { name: 'menu b' })).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'trigger b' }));
    expect(screen.queryByRole('menu', { name: 'menu a' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'trigger b' }));
    fireEvent.pointerDown(screen.getByText('elsewhere'));
    expect(screen.queryByRole('menu', { name: 'menu b' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'trigger a' }));
    act(() => screen.getByRole('button', { name: 'other' }).focus());
    expect(screen.queryByRole('menu', { name: 'menu a' })).toBeNull();
  });
});

describe('library dialogs on the shell modal stack', () => {
  const actions = {
    createWorkspace: () => ({ id: 'x' }),
    bindWorkspaceFolder: () => null,
    createSession: () => undefined,
  };
  it.each([
    [
      'project dialog',
      (onClose: () => void) => (
        <ProjectDialog mode={{ kind: 'add' }} onClose={onClose} actions={actions} domains={TASK_DOMAINS} systemPicker />
      ),
    ],
    [
      'full-access confirmation',
      (onClose: () => void) => <FullAccessConfirm open onCancel={onClose} onConfirm={() => {}} />,
    ],
  ])('the %s takes the top of the modal stack and leaves Escape to a generic dialog above it', (_name, dialog) => {
    const below = Symbol('drawer');
    pushModal(below);
    const onClose = vi.fn();
    const view = render(dialog(onClose));
    expect(isTopModal(below)).toBe(false);
    const above = vi.fn();
    const generic = render(<Dialog open onClose={above} title="Сверху" />);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect([above.mock.calls.length, onClose.mock.calls.length]).toEqual([1, 0]);
    generic.unmount();
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
    view.unmount();
    expect(isTopModal(below)).toBe(true);
    popModal(below);
  });
});
