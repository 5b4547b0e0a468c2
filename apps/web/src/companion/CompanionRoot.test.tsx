import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startRelay, type FakeRelay } from '../../../../tests/e2e/lib/relay.mjs';
import { MemoryStorage } from '../shell/services/settings/testing/fakes';
import { CompanionApp } from './CompanionRoot';
import { MobileCompanionClient } from './mobileClient';
import { createLocalMobileStore } from './mobileStore';
import { createDesktopNotificationBridge } from './notifications/desktopNotifications';
import { DISMISSED_KEY } from './phone/notify';
import { desktopPairing, ManualTimers } from './testing';

/** The phone shell's bridge: records every call and hands the BACK channel's callbacks to the test. */
function installShell() {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const callbacks = new Map<number, (message: unknown) => void>();
  let next = 1;
  const bridge = {
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      if (cmd === 'notify_companion') return { delivered: true, permission: 'granted', reason: null };
      if (cmd.startsWith('companion_notification')) return { permission: 'granted', granted: true };
      if (cmd === 'plugin:barcode-scanner|request_permissions') return { camera: 'denied' };
      return null;
    }),
    transformCallback: (fn: (message: unknown) => void) => {
      const id = next++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback: (id: number) => void callbacks.delete(id),
  };
  (window as unknown as Record<string, unknown>).__QUOR_INTERNALS__ = bridge;
  let index = 0;
  return {
    calls,
    of: (cmd: string) => calls.filter((c) => c.cmd === cmd),
    pressBack: () => act(async () => [...callbacks.values()].forEach((fn) => fn({ index: index++, message: {} }))),
  };
}

let relay: FakeRelay;
let hidden = false;
beforeEach(async () => {
  relay = await startRelay();
  hidden = false;
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => (hidden ? 'hidden' : 'visible'));
  sessionStorage.clear();
});
afterEach(async () => {
  cleanup();
  delete (window as unknown as Record<string, unknown>).__QUOR_INTERNALS__;
  vi.restoreAllMocks();
  await relay.close();
});

// A phone with fresh storage on the test relay, its timers fired by hand.
const phoneClient = () =>
  new MobileCompanionClient({
    relayOrigin: relay.origin,
    store: createLocalMobileStore(new MemoryStorage() as unknown as Storage),
    timers: new ManualTimers(),
  });

async function connectedApp(snapshot: Parameters<Awaited<ReturnType<typeof desktopPairing>>['publish']>[0] = {}) {
  const shell = installShell();
  const desktop = await desktopPairing(relay);
  const client = phoneClient();
  await client.pair(desktop.link, 'Pixel');
  await client.poll();
  desktop.confirm();
  await desktop.publish(snapshot);
  await client.poll();
  const view = render(<CompanionApp client={client} notifier={createDesktopNotificationBridge()} />);
  await screen.findByText('Подключено к Harness');
  const update = async (next: Parameters<typeof desktop.publish>[0]) => {
    await desktop.publish(next);
    await act(() => client.poll());
  };
  return { shell, desktop, client, view, update };
}

describe('the phone app', () => {
  it('listens to BACK only while it means something: stays with a decision waiting, closes the sheet, then lets go', async () => {
    const { shell, update } = await connectedApp();
    expect(shell.of('plugin:app|register_listener')).toHaveLength(1);
    await shell.pressBack();
    expect(screen.getByTestId('mobile-hint').textContent).toBe(
      'Есть неотвеченный вопрос: закройте экран решения, прежде чем выходить.',
    );

    fireEvent.click(screen.getByRole('button', { name: 'Подробнее' }));
    expect(screen.getByRole('dialog', { name: 'Агент ждёт вашего решения' })).toBeTruthy();
    await shell.pressBack();
    expect(screen.queryByRole('dialog')).toBeNull();

    await update({ decisions: [] });
    expect(shell.of('plugin:app|remove_listener')).toHaveLength(1);
    const channel = Number((shell.of('plugin:app|register_listener')[0]!.args.handler as string).split(':')[1]);
    expect(shell.of('plugin:app|remove_listener')[0]!.args).toEqual({ event: 'back-button', channelId: channel });
  });

  it('notifies only while hidden, once per text, and tells when a run ends', async () => {
    const { shell, update } = await connectedApp({ decisions: [] });
    await update({ decisions: [{ id: 'd1', kind: 'write', label: 'Правка README' }] });
    expect(shell.of('notify_companion')).toHaveLength(0);

    hidden = true;
    await update({ decisions: [{ id: 'd2', kind: 'write', label: 'Правка README' }] });
    await update({ decisions: [{ id: 'd3', kind: 'write', label: 'Правка README' }] });
    expect(shell.of('notify_companion').map((c) => c.args.payload)).toEqual([
      { title: 'Нужно решение', body: 'Правка README' },
    ]);
    expect(await screen.findByText('Уведомление показано системой.')).toBeTruthy();

    await update({ decisions: [], phase: 'stopped', title: 'Сборка релиза' });
    expect(shell.of('notify_companion').at(-1)!.args.payload).toEqual({
      title: 'Запуск завершён',
      body: 'Сборка релиза',
    });
  });

  it('a dismissed notice stays hidden after the app comes back in the same tab', async () => {
    const { client, desktop, view } = await connectedApp({ decisions: [], phase: 'idle' });
    fireEvent.change(screen.getByPlaceholderText('Короткое сообщение агенту'), { target: { value: 'привет' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Отправить' })));
    await vi.waitFor(() => expect(desktop.pairing().commands).toHaveLength(1));
    const [prompt] = await desktop.commands();
    await desktop.publish({
      decisions: [],
      phase: 'idle',
      receipts: [{ requestId: prompt!.requestId as string, type: 'prompt', outcome: 'sent', at: 1 }],
    });
    await act(() => client.poll());
    fireEvent.click(await screen.findByRole('button', { name: 'Скрыть' }));
    expect(screen.queryByText('Сообщение передано агенту.')).toBeNull();
    expect(JSON.parse(sessionStorage.getItem(DISMISSED_KEY)!)).toEqual([prompt!.requestId]);

    view.unmount();
    render(<CompanionApp client={client} />);
    await screen.findByText('Подключено к Harness');
    expect(client.getState().notices[0]?.text).toBe('Сообщение передано агенту.');
    expect(screen.queryByText('Сообщение передано агенту.')).toBeNull();
  });

  it('on Android a denied camera shows its text, and the link pasted by hand still pairs', async () => {
    const shell = installShell();
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Linux; Android 14; Pixel 8) Mobile');
    const desktop = await desktopPairing(relay);
    const client = phoneClient();
    render(<CompanionApp client={client} notifier={createDesktopNotificationBridge()} />);
    await act(async () => fireEvent.click(await screen.findByRole('button', { name: 'Скан QR' })));
    expect(await screen.findByTestId('mobile-scanner')).toHaveProperty(
      'textContent',
      'Нет доступа к камере. Разрешите камеру для приложения QuorBench в настройках Android и нажмите «Сканировать QR» снова — или вставьте ссылку из QR вручную.',
    );
    expect(shell.of('plugin:barcode-scanner|scan')).toHaveLength(0);
    expect(document.documentElement.hasAttribute('data-cm-scanning')).toBe(false);
    fireEvent.change(screen.getByLabelText('Ссылка из QR'), { target: { value: desktop.link } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Подключить' })));
    expect(await screen.findByTestId('mobile-code')).toBeTruthy();
    expect(relay.calls('claim')).toHaveLength(1);
  });
});
