import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { withFakeDaemon } from '../../engine/tools/testing/fakeDaemon';
import { openExternalLink } from '../../daemon/settingsClients';
import { LINK_NOTICE_TEXTS, LinkNotice } from './LinkNotice';

// The host's bridge as the page sees it: commands recorded, events delivered to the page's callbacks.
function fakeHost() {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const callbacks = new Map<number, (message: unknown) => void>();
  let next = 1;
  (window as unknown as Record<string, unknown>).__QUOR_INTERNALS__ = {
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      return cmd === 'plugin:event|listen' ? 41 : null;
    }),
    transformCallback: (fn: (message: unknown) => void) => {
      const id = next++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback: (id: number) => void callbacks.delete(id),
  };
  return {
    calls,
    callbacks,
    // What the host's emit() delivers to every listener of the event.
    emit: (event: string, payload: unknown) =>
      act(async () => {
        for (const c of calls.filter((c) => c.cmd === 'plugin:event|listen' && c.args.event === event)) {
          callbacks.get(c.args.handler as number)?.({ event, id: 41, payload });
        }
      }),
  };
}

afterEach(() => {
  cleanup();
  delete (window as unknown as Record<string, unknown>).__QUOR_INTERNALS__;
  vi.restoreAllMocks();
});

const address = () => screen.getByTestId('link-notice-address').textContent;

describe('a link the desktop could not open', () => {
  it('shows the address from the host event, copies it, closes, and stops listening when unmounted', async () => {
    const host = fakeHost();
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const view = render(<LinkNotice />);
    await act(async () => undefined);
    expect(screen.queryByTestId('link-notice')).toBeNull();

    await host.emit('quor://link-not-opened', { url: 'https://example.test/terms?a=1' });
    expect(screen.getByRole('alert').textContent).toContain(LINK_NOTICE_TEXTS.body);
    expect(address()).toBe('https://example.test/terms?a=1');
    // A payload without an address changes nothing; a later link replaces the shown one.
    await host.emit('quor://link-not-opened', { url: 42 });
    expect(address()).toBe('https://example.test/terms?a=1');
    await host.emit('quor://link-not-opened', { url: 'mailto:help@example.test' });
    expect(address()).toBe('mailto:help@example.test');

    await act(async () => fireEvent.click(screen.getByRole('button', { name: LINK_NOTICE_TEXTS.copy })));
    expect(writeText).toHaveBeenCalledWith('mailto:help@example.test');
    expect(screen.getByRole('button', { name: LINK_NOTICE_TEXTS.copied })).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: LINK_NOTICE_TEXTS.close }));
    expect(screen.queryByTestId('link-notice')).toBeNull();

    view.unmount();
    expect(host.calls.filter((c) => c.cmd === 'plugin:event|unlisten').map((c) => c.args.eventId)).toEqual([41]);
    expect(host.callbacks.size).toBe(0);
  });
});

describe('a link the daemon could not open', () => {
  const daemon = withFakeDaemon('tok', 'daemon');

  it('rejects for the caller and shows the same notice with the address', async () => {
    fakeHost();
    daemon.current.route('POST /open-external', {
      status: 503,
      json: { error: 'Не найдена программа, открывающая ссылки (xdg-open или gio).', code: 'OPENER_MISSING' },
    });
    render(<LinkNotice />);
    let error: unknown = null;
    await act(async () => {
      error = await openExternalLink('https://example.test/privacy').catch((e: unknown) => e);
    });
    expect((error as Error).message).toContain('Не найдена программа');
    expect(address()).toBe('https://example.test/privacy');
  });

  it('shows nothing when the link opened', async () => {
    fakeHost();
    daemon.current.route('POST /open-external', { json: { ok: true } });
    render(<LinkNotice />);
    await act(async () => openExternalLink('https://example.test/privacy'));
    expect(daemon.current.requests.map((r) => r.path)).toContain('/open-external');
    expect(screen.queryByTestId('link-notice')).toBeNull();
  });
});
