import { describe, expect, it } from 'vitest';
import { MemoryStorage } from '../../shell/services/settings/testing/fakes';
import type { CompanionStatusSnapshot } from '../messages';
import { formatAnswerDocument, parseInline } from './answerDocument';
import { backDecision, classifyGesture, type Navigation } from './navigation';
import { dismissNotice, localNoticeFor, notificationLine, outcomeHint, readDismissed, rememberKey } from './notify';
import { classifyScanFailure, orderedChannel, registerBackListener, scanQr } from './shellPlugins';

const SHEET: Navigation = { screen: 'task', overlay: { kind: 'decision', id: 'd1' } };
const TASK: Navigation = { screen: 'task', overlay: null };
const PAIRING: Navigation = { screen: 'pairing', overlay: null };

describe('BACK and gestures', () => {
  it.each([
    ['the sheet open', SHEET, 'connected', true, 'dismiss'],
    ['the task screen with a decision waiting', TASK, 'connected', true, 'stay'],
    ['the task screen with nothing waiting', TASK, 'connected', false, 'platform'],
    ['the pairing screen while claiming', PAIRING, 'claiming', false, 'stay'],
    ['an idle pairing screen', PAIRING, 'idle', false, 'platform'],
  ] as const)('BACK with %s', (_name, nav, phase, decisionWaiting, kind) => {
    expect(backDecision(nav, { phase, decisionWaiting }).kind).toBe(kind);
  });

  const at = (x: number, y: number, t: number) => ({ x, y, t });
  it.each([
    [
      'an 80 px swipe in 400 ms with the sheet open',
      at(0, 0, 0),
      at(80, 10, 400),
      { backDismisses: true, taskWithoutOverlay: false, atTop: true },
      'back',
    ],
    [
      'the same swipe without the sheet',
      at(0, 0, 0),
      at(80, 10, 400),
      { backDismisses: false, taskWithoutOverlay: true, atTop: true },
      null,
    ],
    [
      'a swipe too slow',
      at(0, 0, 0),
      at(80, 10, 700),
      { backDismisses: true, taskWithoutOverlay: false, atTop: true },
      null,
    ],
    [
      'a 100 px pull in 500 ms at the top',
      at(0, 0, 0),
      at(5, 100, 500),
      { backDismisses: false, taskWithoutOverlay: true, atTop: true },
      'refresh',
    ],
    [
      'the same pull scrolled down',
      at(0, 0, 0),
      at(5, 100, 500),
      { backDismisses: false, taskWithoutOverlay: true, atTop: false },
      null,
    ],
    [
      'a pull drifting 50 px sideways',
      at(0, 0, 0),
      at(50, 100, 500),
      { backDismisses: false, taskWithoutOverlay: true, atTop: true },
      null,
    ],
  ])('%s', (_name, start, end, context, expected) => {
    expect(classifyGesture(start, end, context)).toBe(expected);
  });

  it('a shell channel hands BACK messages on in index order; the end message carries nothing', () => {
    const got: unknown[] = [];
    const push = orderedChannel((m) => got.push(m));
    push({ index: 1, message: 'b' });
    expect(got).toEqual([]);
    push({ index: 0, message: 'a' });
    push({ index: 2, end: true });
    push({ index: 3, message: 'c' });
    push({ index: 1, message: 'again' });
    expect(got).toEqual(['a', 'b', 'c']);
  });

  it('registers with the shell only with a bridge and its callbacks, and removes by the channel id', async () => {
    expect(registerBackListener(() => {}, null, null)).toBeNull();
    const calls: Array<[string, unknown]> = [];
    const callbacks = new Map<number, (m: unknown) => void>();
    const invoke = async (cmd: string, args?: unknown) => void calls.push([cmd, JSON.parse(JSON.stringify(args))]);
    const bridge = {
      transformCallback: (fn: (m: unknown) => void) => (callbacks.set(7, fn), 7),
      unregisterCallback: (id: number) => void callbacks.delete(id),
    };
    let backs = 0;
    const remove = registerBackListener(() => (backs += 1), invoke, bridge)!;
    callbacks.get(7)!({ index: 0, message: {} });
    remove();
    remove();
    expect(backs).toBe(1);
    expect(calls).toEqual([
      ['plugin:app|register_listener', { event: 'back-button', handler: '__CHANNEL__:7' }],
      ['plugin:app|remove_listener', { event: 'back-button', channelId: 7 }],
    ]);
    expect(callbacks.size).toBe(0);
  });
});

describe('the QR scanner', () => {
  it.each([
    ['User cancelled the scan', 'cancelled'],
    ['Camera permission not granted', 'denied'],
    ['Access denied', 'denied'],
    ['camera busy', 'failed'],
  ] as const)('"%s" is %s', (message, kind) => {
    expect(classifyScanFailure(new Error(message))).toBe(kind);
  });

  it('asks for the camera, then scans one QR code in a window', async () => {
    const calls: Array<[string, unknown]> = [];
    const invoke = async (cmd: string, args?: unknown) => {
      calls.push([cmd, args]);
      return cmd.endsWith('request_permissions') ? { camera: 'granted' } : { content: 'https://r/companion#pair=x' };
    };
    expect(await scanQr(invoke)).toEqual({ kind: 'scanned', text: 'https://r/companion#pair=x' });
    expect(calls[1]).toEqual(['plugin:barcode-scanner|scan', { windowed: true, formats: ['QR_CODE'] }]);
    expect(await scanQr(async () => ({ camera: 'denied' }))).toEqual({ kind: 'denied' });
    expect(await scanQr(null)).toEqual({ kind: 'unsupported' });
  });
});

describe('local notifications', () => {
  const snap = (over: Partial<CompanionStatusSnapshot>): CompanionStatusSnapshot => ({
    protocol: 2,
    type: 'status',
    phase: 'working',
    title: 'Сборка',
    toolCount: 0,
    canStop: true,
    canPause: true,
    canResume: false,
    canSteer: true,
    updatedAt: 1,
    sessionId: 's',
    runId: 'r',
    ...over,
  });
  it.each([
    [
      'a new question',
      snap({}),
      snap({ decisions: [{ id: 'q', kind: 'question', label: 'Какой порт?', options: [{ id: 'a', label: '80' }] }] }),
      { title: 'Вопрос от агента', body: 'Какой порт?' },
    ],
    [
      'a new write without a label',
      snap({}),
      snap({ decisions: [{ id: 'w', kind: 'write', label: '' }] }),
      { title: 'Нужно решение', body: 'запись' },
    ],
    [
      'the same decision again',
      snap({ decisions: [{ id: 'w', kind: 'write', label: 'a' }] }),
      snap({ decisions: [{ id: 'w', kind: 'write', label: 'a' }] }),
      null,
    ],
    [
      'a run that stopped',
      snap({}),
      snap({ phase: 'stopped', title: '' }),
      { title: 'Запуск завершён', body: 'Компьютер не передал название запуска.' },
    ],
    [
      'a run that failed',
      snap({ phase: 'paused' }),
      snap({ phase: 'failed' }),
      { title: 'Запуск завершился с ошибкой', body: 'Сборка' },
    ],
    ['an idle run that stays stopped', snap({ phase: 'idle' }), snap({ phase: 'stopped' }), null],
  ])('%s', (_name, previous, next, expected) => {
    const notice = localNoticeFor(previous, next);
    if (expected === null) expect(notice).toBeNull();
    else expect(notice).toMatchObject(expected);
  });

  it.each([
    [
      { delivered: false, permission: 'unknown', reason: 'unavailable' },
      'Системное уведомление не отправлено: эта среда не умеет показывать уведомления, поэтому ничего не обещаем.',
    ],
    [{ delivered: true, permission: 'granted', reason: null }, 'Уведомление показано системой.'],
    [
      { delivered: false, permission: 'denied', reason: null },
      'Разрешение на уведомления отклонено: предупредить не получится. Разрешите уведомления в настройках приложения.',
    ],
    [
      { delivered: false, permission: 'prompt_with_rationale', reason: null },
      'Разрешение на уведомления ещё не выдано: нажмите «Включить уведомления», чтобы запросить его.',
    ],
    [
      { delivered: false, permission: 'granted', reason: 'delivery_failed: dbus' },
      'Система не показала уведомление: доставка не подтверждена. Проверьте уведомления в настройках приложения.',
    ],
    [
      { delivered: false, permission: 'granted', reason: 'quiet_hours' },
      'Уведомление не доставлено. Компьютер сообщил причину: quiet_hours.',
    ],
    [{ delivered: false, permission: 'granted', reason: null }, 'Уведомление не доставлено, причина неизвестна.'],
  ])('outcome %o', (outcome, text) => {
    expect(outcomeHint(outcome)).toBe(text);
  });

  it('the line for a plain browser and for a granted shell', () => {
    expect(notificationLine(false, 'unknown')).toBe(
      'Уведомления недоступны: откройте приложение QuorBench на телефоне, чтобы получать их.',
    );
    expect(notificationLine(true, 'granted')).toBe(
      'Уведомления разрешены: о новом решении и о завершении запуска сообщит система.',
    );
  });

  it('keeps the last keys only, and the last 8 dismissed notices in session storage', () => {
    let keys: string[] = [];
    for (let i = 0; i < 40; i += 1) keys = rememberKey(keys, `k${i}`, 32);
    expect(keys).toHaveLength(32);
    expect(keys[0]).toBe('k8');
    const storage = new MemoryStorage() as unknown as Storage;
    for (let i = 0; i < 10; i += 1) dismissNotice(`r${i}`, storage);
    expect(readDismissed(storage)).toEqual(['r2', 'r3', 'r4', 'r5', 'r6', 'r7', 'r8', 'r9']);
  });
});

describe('the answer renderer', () => {
  it('reads blocks: fences, rules, headings, quotes, lists across blank lines, paragraphs', () => {
    const doc = formatAnswerDocument(
      '# Итог\r\n\r\nГотово.\nВсё.\n```ts\nconst a = 1;\n```\n***\n> цитата\n>вторая\n- один\n\n- два\n1. первый\n## Конец',
    );
    expect(doc.map((b) => b.kind)).toEqual([
      'heading',
      'paragraph',
      'code',
      'rule',
      'quote',
      'list',
      'list',
      'heading',
    ]);
    expect(doc[2]).toEqual({ kind: 'code', language: 'ts', text: 'const a = 1;' });
    expect(doc[5]).toMatchObject({ kind: 'list', ordered: false, items: [[{ text: 'один' }], [{ text: 'два' }]] });
    expect(doc[6]).toMatchObject({ ordered: true });
    expect(doc[4]).toMatchObject({ lines: [[{ text: 'цитата' }], [{ text: 'вторая' }]] });
  });

  it.each([
    [
      '**жирный *и курсив* тут**',
      [
        {
          kind: 'bold',
          children: [
            { kind: 'text', text: 'жирный ' },
            { kind: 'italic', children: [{ kind: 'text', text: 'и курсив' }] },
            { kind: 'text', text: ' тут' },
          ],
        },
      ],
    ],
    ['\\*не курсив\\*', [{ kind: 'text', text: '*не курсив*' }]],
    [
      'код `a*b*c` здесь',
      [
        { kind: 'text', text: 'код ' },
        { kind: 'code', text: 'a*b*c' },
        { kind: 'text', text: ' здесь' },
      ],
    ],
    ['snake_case_name', [{ kind: 'text', text: 'snake_case_name' }]],
    [
      'очень _важно_.',
      [
        { kind: 'text', text: 'очень ' },
        { kind: 'italic', children: [{ kind: 'text', text: 'важно' }] },
        { kind: 'text', text: '.' },
      ],
    ],
    [
      'пустые `` и ** **',
      [
        { kind: 'text', text: 'пустые `` и ' },
        { kind: 'bold', children: [{ kind: 'text', text: ' ' }] },
      ],
    ],
  ])('inline %s', (text, expected) => {
    expect(parseInline(text)).toEqual(expected);
  });
});
