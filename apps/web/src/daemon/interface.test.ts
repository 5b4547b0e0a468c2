import { describe, expect, it } from 'vitest';
import { DaemonRequestError, readDaemonAnswer } from './interface';
import { DaemonUnreachableError } from './transport';

const answer = (status: number, body: string) =>
  new Response(body, { status, headers: { 'content-type': 'application/json' } });

describe('readDaemonAnswer', () => {
  it('treats isError on a success as a refusal, except for reads that carry it as information', async () => {
    const refusal = await readDaemonAnswer(
      answer(200, '{"isError":true,"error":"no such skill","code":"SKILL_NOT_FOUND"}'),
      '/skills/x',
    ).catch((e: unknown) => e);
    expect(refusal).toBeInstanceOf(DaemonRequestError);
    expect(refusal).toMatchObject({ message: 'no such skill', status: 200, code: 'SKILL_NOT_FOUND', denied: false });
    expect(
      await readDaemonAnswer(answer(200, '{"isError":true,"items":[]}'), '/market/catalog', { acceptIsError: true }),
    ).toEqual({ isError: true, items: [] });
  });

  it('a failure without JSON is an unreachable daemon at the URL tried; a 403 without JSON a refusal', async () => {
    const down = (await readDaemonAnswer(answer(502, 'Bad Gateway'), 'http://127.0.0.1:8789/mcp/servers').catch(
      (e: unknown) => e,
    )) as DaemonUnreachableError;
    expect(down).toBeInstanceOf(DaemonUnreachableError);
    expect(down.url).toBe('http://127.0.0.1:8789/mcp/servers');
    await expect(readDaemonAnswer(answer(403, ''), '/skills')).rejects.toMatchObject({
      name: 'DaemonRequestError',
      status: 403,
      denied: true,
      message: 'Демон ответил ошибкой 403',
    });
    await expect(readDaemonAnswer(answer(200, '[1]'), '/skills')).rejects.toThrow('Демон ответил не JSON');
  });
});
