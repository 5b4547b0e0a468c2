import '../../shell/app-state/testing/engineParts';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppProvider } from '../../shell/app-state/AppProvider';
import { INERT_RUN_ENGINE, type RunEngineSlots } from '../../shell/app-state/slots';
import { createDesktopNotificationBridge, type DesktopNotificationBridge } from './desktopNotifications';
import { NotificationBridge, NotificationNotice } from './NotificationBridge';
import {
  notificationStatus,
  patchNotificationStatus,
  resetNotificationStatus,
  waitingNotices,
} from './notificationBridge';

function approval(n: number, over: Record<string, unknown> = {}) {
  return { approvalId: `a${n}`, callId: `c${n}`, command: `rm -rf build${n}`, origin: 'main', askedAt: n, ...over };
}

let focused = false;
beforeEach(() => {
  focused = false;
  vi.spyOn(document, 'hasFocus').mockImplementation(() => focused);
  resetNotificationStatus();
});
afterEach(() => resetNotificationStatus());

function recordingHost() {
  const invoke = vi.fn(async (cmd: string, _args?: unknown) =>
    cmd === 'notify_companion'
      ? { delivered: true, permission: 'granted', reason: null }
      : { permission: 'granted', granted: true },
  );
  const sent = () =>
    invoke.mock.calls
      .filter(([c]) => c === 'notify_companion')
      .map(([, a]) => (a as { payload: { title: string; body: string } }).payload);
  return { bridge: createDesktopNotificationBridge({ invoke }), invoke, sent };
}

/** The frame's bridge inside a hub whose run engine the test feeds. */
function mountFed(bridge: DesktopNotificationBridge, initial: Partial<RunEngineSlots>) {
  let values: Partial<RunEngineSlots> = initial;
  const useRunEngine = () => ({ ...INERT_RUN_ENGINE, ...values });
  const tree = () => (
    <AppProvider useRunEngine={useRunEngine}>
      <NotificationBridge bridge={bridge} />
    </AppProvider>
  );
  const view = render(tree());
  return {
    feed: async (next: Partial<RunEngineSlots>) => {
      values = next;
      await act(async () => view.rerender(tree()));
    },
  };
}

const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));

describe('waiting notices', () => {
  it('fall back to the call id, skip empty ids, mask tokens, mark workers and sort by asking time', () => {
    const items = waitingNotices(
      [
        approval(3, {
          approvalId: ' ',
          callId: 'call-3',
          command: 'curl -H "Authorization: Bearer sk-abcdefghijklmnopqrstuvwxyz123456" x',
        }),
        approval(4, { approvalId: '', callId: '' }),
        approval(1, { origin: 'subagent', command: '' }),
      ],
      [
        { id: 'q1', question: '', askedAt: 1 },
        { id: ' ', question: 'x' },
        { id: 'q0', question: ' Какую ветку? ' },
      ],
    );
    expect(items.map((i) => [i.id, i.title, i.body])).toEqual([
      ['q0', 'Вопрос от агента', 'Какую ветку?'],
      ['a1', 'Нужно решение', 'Воркер: Агент ждёт вашего решения.'],
      ['q1', 'Вопрос от агента', 'Агент задал вопрос.'],
      ['call-3', 'Нужно решение', expect.not.stringContaining('sk-abcdef')],
    ]);
    expect(items[3]!.body).toContain('[секрет скрыт]');
  });
});

describe('desktop notification client', () => {
  it('cuts the title to 80 code points, reads odd replies and rejections as outcomes; no host is "unavailable"', async () => {
    const invoke = vi.fn(async (_cmd: string, _args?: unknown) => ({ delivered: 'yes' }));
    const bridge = createDesktopNotificationBridge({ invoke });
    expect(await bridge.notify('т'.repeat(100), 'b')).toEqual({
      delivered: false,
      permission: 'unknown',
      reason: 'delivery_failed',
    });
    expect((invoke.mock.calls[0]![1] as { payload: { title: string } }).payload.title).toBe(`${'т'.repeat(79)}…`);
    const refused = createDesktopNotificationBridge({
      invoke: async () => Promise.reject({ code: ' invalid_characters ', message: 'x' }),
    });
    expect(await refused.notify('a', 'b\r')).toEqual({
      delivered: false,
      permission: 'unknown',
      reason: 'invalid_characters',
    });
    expect(await refused.permission()).toEqual({ permission: 'unknown', granted: false });
    const none = createDesktopNotificationBridge({ invoke: null });
    expect(none.available).toBe(false);
    expect(await none.notify('a', 'b')).toEqual({ delivered: false, permission: 'unknown', reason: 'unavailable' });
  });
});

describe('NotificationBridge', () => {
  it('seven approvals while unfocused: five notices, then the cap; a new run starts a fresh ledger', async () => {
    const host = recordingHost();
    const approvals = Array.from({ length: 7 }, (_, i) => approval(i + 1));
    const hub = mountFed(host.bridge, { activeRunId: 'run-1', pendingApprovals: approvals });
    await settle();
    expect(host.sent().map((p) => p.body)).toEqual([
      'rm -rf build1',
      'rm -rf build2',
      'rm -rf build3',
      'rm -rf build4',
      'rm -rf build5',
    ]);
    expect(notificationStatus()).toMatchObject({ sent: 5, lastSkip: 'cap', available: true, permission: 'granted' });
    await hub.feed({ activeRunId: 'run-2', pendingApprovals: [...approvals] });
    await settle();
    expect(host.sent()).toHaveLength(10);
  });

  it('with notifications granted the notice stays hidden until the five of the run are used up', async () => {
    const host = recordingHost();
    render(<NotificationNotice variant="inline" />);
    const hub = mountFed(host.bridge, { activeRunId: 'r', pendingApprovals: [approval(1)] });
    await settle();
    expect(screen.queryByText(/Достигнут предел/)).toBeNull();
    await hub.feed({ activeRunId: 'r', pendingApprovals: Array.from({ length: 6 }, (_, i) => approval(i + 1)) });
    await settle();
    expect(
      screen.getByText('Достигнут предел уведомлений (5): новые решения показываются только в приложении.'),
    ).toBeTruthy();
  });

  it('a focused window sends nothing and says so; the same approval after focus comes and goes is not sent again', async () => {
    focused = true;
    const host = recordingHost();
    mountFed(host.bridge, { activeRunId: 'r', pendingApprovals: [approval(1)] });
    await settle();
    expect(host.sent()).toHaveLength(0);
    expect(notificationStatus().lastSkip).toBe('focused');
    focused = false;
    await act(async () => window.dispatchEvent(new Event('blur')));
    await settle();
    expect(host.sent()).toHaveLength(1);
    focused = true;
    await act(async () => window.dispatchEvent(new Event('focus')));
    focused = false;
    await act(async () => window.dispatchEvent(new Event('blur')));
    await settle();
    expect(host.sent()).toHaveLength(1);
  });

  it('in a plain browser no send reaches anything beyond an "unavailable" outcome', async () => {
    mountFed(createDesktopNotificationBridge({ invoke: null }), {
      activeRunId: 'r',
      pendingQuestions: [{ id: 'q', question: 'Да?' }],
    });
    await settle();
    expect(notificationStatus()).toMatchObject({
      available: false,
      sent: 1,
      lastOutcome: { attempted: true, delivered: false, reason: 'unavailable' },
    });
  });
});

describe('NotificationNotice', () => {
  it('hidden when granted; the cap line and "Включить" while the permission is asked; hiding lasts until the state changes', async () => {
    patchNotificationStatus({ available: true, permission: 'granted', granted: true });
    const requested = vi.fn(async () => ({ permission: 'granted', granted: true }));
    const bridge = { available: true, permission: requested, requestPermission: requested, notify: vi.fn() };
    const { container } = render(<NotificationNotice variant="inline" bridge={bridge} />);
    expect(container.textContent).toBe('');
    act(() => patchNotificationStatus({ permission: 'prompt', granted: false, lastSkip: 'cap' }));
    const notice = screen.getByRole('status');
    expect(notice.className).toBe('help-notice gv-notice-inline gv-toast--full');
    expect(notice.textContent).toContain(
      'Достигнут предел уведомлений (5): новые решения показываются только в приложении.',
    );
    fireEvent.click(screen.getByRole('button', { name: 'Скрыть сообщение об уведомлениях' }));
    expect(screen.queryByRole('status')).toBeNull();
    act(() => patchNotificationStatus({ lastSkip: 'focused' }));
    await act(async () => fireEvent.click(screen.getByTitle('Включить уведомления')));
    expect(requested).toHaveBeenCalled();
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('unavailable: a compact notice whose details open with "Подробнее"', () => {
    render(<NotificationNotice />);
    expect(screen.getByText('Уведомления рабочего стола недоступны в браузере')).toBeTruthy();
    expect(screen.queryByText(/Нажатие на уведомление/)).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Подробнее' }));
    expect(screen.getByText(/Нажатие на уведомление не возвращает окно/)).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Свернуть' })).toBeTruthy();
  });
});
