// The machine's facts for a local run (operating system, shell, paths, tools): the page cannot learn them
// itself, so it asks the daemon for its ready-made block, and says plainly why when there is none.
import { toolsFetch, type ToolsFetchOptions } from './transport';

export const PLATFORM_HEADING = '## Платформа и инструменты (определено на этом хосте)';
export const PLATFORM_PROBE_PATHS = ['/health', '/tools/platform'] as const;
export const PLATFORM_PROBE_TIMEOUT_MS = 2000;
export const PLATFORM_FAILURE_CACHE_MS = 30_000;

export type PlatformFactsReason = 'not-published' | 'timeout' | 'unreachable' | 'http-error' | 'malformed' | 'aborted';
export type PlatformFactsFailure = { kind: 'unavailable'; reason: PlatformFactsReason; detail: string };
export type PlatformFacts = { kind: 'block'; block: string; source: string } | PlatformFactsFailure;

export interface PlatformFactsOptions {
  fetch?: (path: string, options: ToolsFetchOptions) => Promise<Response>;
  timeoutMs?: number;
  signal?: AbortSignal | null;
}

const ABORTED: PlatformFactsFailure = {
  kind: 'unavailable',
  reason: 'aborted',
  detail: 'Опрос рантайма отменён (Stop).',
};

class ProbeTimeout extends Error {
  override name = 'TimeoutError';
}

function blockIn(value: unknown): string | null {
  if (typeof value === 'string') return value.includes(PLATFORM_HEADING) ? value.trim() : null;
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  for (const member of [record['block'], record['platform'], record['platformBlock'], record['block']]) {
    if (typeof member === 'string' && member.includes(PLATFORM_HEADING)) return member.trim();
    if (member !== null && typeof member === 'object') {
      const inner = (member as Record<string, unknown>)['block'];
      if (typeof inner === 'string' && inner.includes(PLATFORM_HEADING)) return inner.trim();
    }
  }
  return null;
}

function parsedBody(text: string): unknown {
  const trimmed = text.trim();
  if (trimmed === '') return null;
  try {
    return JSON.parse(trimmed);
  } catch {
    return trimmed;
  }
}

function isTimeout(error: unknown): boolean {
  if (!(error instanceof Error)) return false;
  return error.name === 'TimeoutError' || (error.cause instanceof Error && error.cause.name === 'TimeoutError');
}

/** Asks /health, then /tools/platform, each within its own short deadline; only a caller abort throws. */
export async function fetchPlatformFacts({
  fetch = toolsFetch,
  timeoutMs = PLATFORM_PROBE_TIMEOUT_MS,
  signal,
}: PlatformFactsOptions = {}): Promise<PlatformFacts> {
  let failure: { reason: PlatformFactsReason; detail: string } = {
    reason: 'not-published',
    detail: 'Рантайм не опубликовал факты платформы.',
  };
  const notes: string[] = [];
  for (const path of PLATFORM_PROBE_PATHS) {
    if (signal?.aborted) return ABORTED;
    // The probe keeps its own deadline: a run should not wait a tool call's grace for a silent daemon.
    const controller = new AbortController();
    const onAbort = () => controller.abort(signal?.reason);
    signal?.addEventListener('abort', onAbort, { once: true });
    const timer = setTimeout(() => controller.abort(new ProbeTimeout('Рантайм не ответил вовремя.')), timeoutMs);
    let status = 0;
    let text = '';
    try {
      const response = await fetch(path, {
        method: 'GET',
        headers: { accept: 'application/json, text/plain' },
        timeoutMs,
        signal: controller.signal,
      });
      status = response.status;
      if (response.ok) text = await response.text().catch(() => '');
    } catch (error) {
      if (signal?.aborted) return ABORTED;
      const timedOut = isTimeout(error) || controller.signal.reason instanceof ProbeTimeout;
      notes.push(`${path} → ${timedOut ? 'тайм-аут' : 'нет ответа'}`);
      const message = error instanceof Error && error.message !== '' ? error.message : 'Рантайм не ответил.';
      failure = { reason: timedOut ? 'timeout' : 'unreachable', detail: message };
      continue;
    } finally {
      clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
    }
    if (status < 200 || status > 299) {
      notes.push(`${path} → HTTP ${status}`);
      failure = {
        reason: status === 404 ? 'not-published' : 'http-error',
        detail: `Рантайм ответил HTTP ${status} на ${path}.`,
      };
      continue;
    }
    const block = blockIn(parsedBody(text));
    if (block !== null) return { kind: 'block', block, source: path };
    notes.push(`${path} → ответ без блока платформы`);
    failure = { reason: 'malformed', detail: `Рантайм ответил ${status} на ${path}, но блока платформы в ответе нет.` };
  }
  return { kind: 'unavailable', reason: failure.reason, detail: `${failure.detail} Попытки: ${notes.join('; ')}.` };
}

let foundBlock: PlatformFacts | null = null;
let lastFailure: { result: PlatformFactsFailure; at: number } | null = null;

/** A found block is kept for the page's life; a failure for 30 s, unless the probe was stopped. */
export async function getPlatformFacts(
  options: PlatformFactsOptions & { now?: () => number; cache?: boolean } = {},
): Promise<PlatformFacts> {
  const { now = Date.now, cache = true, ...probe } = options;
  if (cache && foundBlock) return foundBlock;
  if (cache && lastFailure && now() - lastFailure.at < PLATFORM_FAILURE_CACHE_MS) return lastFailure.result;
  const result = await fetchPlatformFacts(probe);
  if (result.kind === 'block') {
    foundBlock = result;
    lastFailure = null;
  } else if (result.reason !== 'aborted') {
    lastFailure = { result, at: now() };
  }
  return result;
}

export function platformFactsUnavailableText(failure: { reason: string; detail: string }): string {
  return `Контекст платформы для местного прогона недоступен (${failure.reason}): ${failure.detail} Блок ОС/оболочки/путей не добавлен — эти факты не выдумываются.`;
}

const joinParts = (parts: string[]) => parts.filter((part) => part !== '').join('\n\n');

export function withPlatformBlock(text: string, block: string): string {
  const trimmedBlock = block.trim();
  if (trimmedBlock === '' || text.includes(PLATFORM_HEADING)) return text;
  return joinParts([text.trim(), trimmedBlock]);
}

export function withoutPlatformBlock(text: string): string {
  const at = text.indexOf(PLATFORM_HEADING);
  return at < 0 ? text : text.slice(0, at).trim();
}

export function insertBeforePlatformBlock(text: string, insertion: string): string {
  const trimmed = text.trim();
  const at = trimmed.lastIndexOf(PLATFORM_HEADING);
  const before = at < 0 ? trimmed : trimmed.slice(0, at);
  const block = at < 0 ? '' : trimmed.slice(at);
  return joinParts([before.trim(), insertion.trim(), block.trim()]);
}
