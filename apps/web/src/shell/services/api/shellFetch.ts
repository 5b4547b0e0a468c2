// Requests through the host's HTTP plug-in, shaped as standard streamed responses for the API clients.
import { isHostWebview, type InvokeOption } from '../bridge';
import { openHostFetch, type HostBodyReader } from '../hostFetch';
import type { FetchLike } from './apiClient';
import { abortReason } from '../../../values';

const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

function streamOf(reader: HostBodyReader): ReadableStream<Uint8Array> {
  // Pulled only on demand, so a capped reader that stops early leaves the rest in the host.
  return new ReadableStream<Uint8Array>(
    {
      async pull(controller) {
        const next = await reader.read();
        if (next.done) controller.close();
        else controller.enqueue(next.value);
      },
      cancel: () => reader.cancel(),
    },
    { highWaterMark: 0 },
  );
}

/**
 * Under the desktop shell, a request function over the HTTP plug-in (null elsewhere). Refused redirects are
 * followed by nobody: the plug-in gets none to follow. After the caller's abort every failure is that abort.
 */
export function shellFetch(options?: InvokeOption): FetchLike | null {
  if (options?.invoke === undefined && !isHostWebview()) return null;
  return async (url, init) => {
    const signal = init.signal ?? null;
    try {
      const response = await openHostFetch(
        url,
        {
          method: init.method ?? 'GET',
          headers: (init.headers ?? {}) as Record<string, string>,
          body: typeof init.body === 'string' ? init.body : null,
          signal,
          redirect: init.redirect === 'follow' || init.redirect === undefined ? 'follow' : 'manual',
          ...(init.timeoutMs !== undefined ? { timeoutMs: init.timeoutMs } : {}),
          ...(init.maxBytes !== undefined ? { maxBytes: init.maxBytes } : {}),
          ...(init.consentLabel !== undefined ? { consentLabel: init.consentLabel } : {}),
        },
        options,
      );
      const nullBody = NULL_BODY_STATUSES.has(response.status);
      if (nullBody) void response.body.cancel();
      const status = response.status >= 200 && response.status <= 599 ? response.status : 502;
      return new Response(nullBody ? null : streamOf(response.body), {
        status,
        statusText: response.statusText,
        headers: response.headers,
      });
    } catch (error) {
      if (signal?.aborted) throw abortReason(signal);
      throw error;
    }
  };
}
