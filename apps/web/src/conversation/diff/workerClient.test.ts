import { describe, expect, it } from 'vitest';
import { computeDiffReply, type DiffRequest } from './protocol';
import { createDiffWorkerClient } from './workerClient';

/** A worker that keeps what it was sent and answers only when the test says so. */
class FakeWorker extends EventTarget {
  sent: DiffRequest[] = [];
  terminated = false;
  refuse = false;
  postMessage(message: DiffRequest) {
    if (this.refuse) throw new DOMException('could not be cloned', 'DataCloneError');
    this.sent.push(message);
  }
  terminate() {
    this.terminated = true;
  }
  reply(data: unknown) {
    this.dispatchEvent(new MessageEvent('message', { data }));
  }
}

const request = (path: string, after = 'b\n'): DiffRequest => ({ path, before: 'a\n', after });

function setup() {
  const worker = new FakeWorker();
  const client = createDiffWorkerClient(() => worker as unknown as Worker);
  return { worker, client };
}

describe('diff worker client', () => {
  it('matches replies by path, else to the oldest pending request', async () => {
    const { worker, client } = setup();
    const one = client.diff(request('one.txt'));
    const two = client.diff(request('two.txt', 'c\n'));
    worker.reply(computeDiffReply(request('two.txt', 'c\n')));
    const { path: _omitted, ...withoutPath } = computeDiffReply(request('one.txt'));
    worker.reply(withoutPath);
    expect(await two).toMatchObject({ ok: true, path: 'two.txt', added: 1, removed: 1 });
    expect(await one).toMatchObject({ ok: true, path: 'one.txt' });
  });

  it('computes on the main thread after garbage, a refusal, a failed post and a worker error', async () => {
    const { worker, client } = setup();
    const garbage = client.diff(request('g.txt'));
    worker.reply({ nonsense: true });
    expect(await garbage).toEqual(computeDiffReply(request('g.txt')));
    const refused = client.diff(request('r.txt'));
    worker.reply({ ok: false, path: 'r.txt', error: 'out of memory' });
    expect(await refused).toEqual(computeDiffReply(request('r.txt')));
    worker.refuse = true;
    expect(await client.diff(request('p.txt'))).toEqual(computeDiffReply(request('p.txt')));
    worker.refuse = false;
    const a = client.diff(request('a.txt'));
    const b = client.diff(request('b.txt'));
    worker.dispatchEvent(new Event('error'));
    expect(worker.terminated).toBe(true);
    expect((await Promise.all([a, b])).map((r) => r.path)).toEqual(['a.txt', 'b.txt']);
    expect(await client.diff(request('later.txt'))).toMatchObject({ ok: true, path: 'later.txt' });
  });

  it('answers every request without worker support', async () => {
    const client = createDiffWorkerClient(() => null);
    expect(await client.diff(request('x'))).toMatchObject({ ok: true, added: 1, removed: 1, complete: true });
  });
});
