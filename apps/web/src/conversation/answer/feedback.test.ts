import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { resetPage, setPageUrl } from '../../daemon/testing';
import { setDaemonToken } from '../../daemon/transport';
import { startFakeDaemon, type FakeDaemon } from '../../engine/tools/testing/fakeDaemon';
import {
  feedbackErrorText,
  itemsAfterFailure,
  listFeedback,
  messageEventId,
  MessageFeedbackError,
  putFeedback,
  thumbPress,
} from './feedback';

let daemon: FakeDaemon;
beforeEach(async () => {
  daemon = await startFakeDaemon();
  setPageUrl('http://localhost:3000/');
  localStorage.setItem('quor.daemon_url', daemon.url);
  setDaemonToken('tok');
});
afterEach(async () => {
  await daemon.close();
  resetPage();
});

const wire = (rating: 'up' | 'down', version: number) => ({
  message_id: 'm 1',
  rating,
  category: null,
  note: null,
  version,
  created_at_ms: 5,
});
const ITEM_UP = {
  messageId: 'm 1',
  rating: 'up',
  category: null,
  note: null,
  version: 3,
  createdAt: 5,
  updatedAt: 5,
} as const;

describe('answer ratings', () => {
  it('pressing the pressed thumb withdraws it with its version; the other thumb replaces it with ifVersion', async () => {
    daemon.route('DELETE /sessions/s/feedback/m%201', { json: { items: [] } });
    daemon.route('PUT /sessions/s/feedback/m%201', (req) => ({
      json: { item: wire('down', 4), items: [wire('down', 4)], seen: req.body },
    }));
    expect(await thumbPress('s', 'm 1', ITEM_UP, 'up')).toEqual([]);
    expect(daemon.requests[0]).toMatchObject({ method: 'DELETE', body: { ifVersion: 3 } });
    const items = await thumbPress('s', 'm 1', ITEM_UP, 'down');
    expect(items.map((i) => [i.rating, i.version])).toEqual([['down', 4]]);
    expect(daemon.requests[1]).toMatchObject({
      method: 'PUT',
      body: { rating: 'down', category: null, note: null, ifVersion: 3 },
    });
    await thumbPress('s', 'm 1', null, 'up');
    expect(daemon.requests[2]!.body).toMatchObject({ ifVersion: null });
  });

  it('a version conflict carries the current item, which replaces the list; each code has its text', async () => {
    daemon.route('PUT /sessions/s/feedback/m%201', {
      status: 409,
      json: { code: 'VERSION_CONFLICT', error: 'stale', current: wire('down', 9) },
    });
    const failure = await putFeedback('s', 'm 1', { rating: 'up', category: 'other', note: '  ', ifVersion: 3 }).catch(
      (e: unknown) => e,
    );
    expect(daemon.requests[0]!.body).toMatchObject({ note: null, category: 'other' });
    expect(failure).toBeInstanceOf(MessageFeedbackError);
    expect((failure as MessageFeedbackError).code).toBe('version-conflict');
    expect(itemsAfterFailure(failure, [ITEM_UP]).map((i) => i.rating)).toEqual(['down']);
    expect(feedbackErrorText(failure)).toBe('Оценку изменили в другом месте: показана актуальная версия, повторите.');
    expect(feedbackErrorText(new Error('x'))).toBe('Не удалось сохранить оценку.');
  });

  it('concurrent lists share one request; an answer that is not JSON is malformed; a gone daemon is unreachable', async () => {
    daemon.route('GET /sessions/s/feedback', {
      json: { items: [wire('up', 1), { message_id: '', rating: 'up', version: 1 }] },
    });
    const [a, b] = await Promise.all([listFeedback('s'), listFeedback('s')]);
    expect(a).toBe(b);
    expect(a).toHaveLength(1);
    expect(daemon.requests).toHaveLength(1);
    daemon.route('GET /sessions/t/feedback', { raw: 'nope' });
    expect(((await listFeedback('t').catch((e: unknown) => e)) as MessageFeedbackError).code).toBe(
      'malformed-response',
    );
    await daemon.close();
    expect(((await listFeedback('u').catch((e: unknown) => e)) as MessageFeedbackError).code).toBe('unreachable');
  });

  it('an answer that appears twice in a turn maps to its second journal occurrence', () => {
    const ev = (id: string, content: string) => ({
      envelope: { event_id: id },
      kind: { kind: 'assistant_message', content },
    });
    const events = [
      ev('e1', 'Готово'),
      { envelope: { event_id: 'u' }, kind: { kind: 'user_message', content: 'Готово' } },
      ev('e2', 'Готово'),
    ];
    expect(messageEventId(events, 'Готово', 2)).toBe('e2');
    expect(messageEventId(events, 'Готово', 1)).toBe('e1');
    expect(messageEventId(events, 'нет', 1)).toBeNull();
  });
});
