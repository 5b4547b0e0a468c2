// The repository pill's reads through the tool service: the folder names at the workspace root and the
// first lines of .git/HEAD.
import { toolsFetch, type ToolsFetchOptions } from '../../daemon/transport';
import type { RepoSource } from './RepoPill';
import { textsOf } from '../../values';

const READ_TIMEOUT_MS = 5000;

type ToolsFetch = (path: string, options: ToolsFetchOptions) => Promise<Response>;

async function readJson(fetch: ToolsFetch, path: string, signal: AbortSignal): Promise<Record<string, unknown>> {
  const response = await fetch(path, {
    method: 'GET',
    headers: { accept: 'application/json' },
    timeoutMs: READ_TIMEOUT_MS,
    signal,
  });
  const body: unknown = await response.json().catch(() => null);
  if (
    !response.ok ||
    body === null ||
    typeof body !== 'object' ||
    Array.isArray(body) ||
    (body as Record<string, unknown>)['isError'] === true
  ) {
    throw new Error(`${path.split('?')[0]} failed (HTTP ${response.status})`);
  }
  return body as Record<string, unknown>;
}

export function toolServiceRepoSource(fetch: ToolsFetch = toolsFetch): RepoSource {
  return {
    async listDirectories(workspace, signal) {
      const body = await readJson(fetch, `/tools/list_dir?${new URLSearchParams({ path: '.', workspace })}`, signal);
      const dirs = textsOf(body['dirs']);
      // Names or absolute paths: the pill looks for the last segment.
      return dirs.map(
        (d) =>
          d
            .replace(/[\\/]+$/, '')
            .split(/[\\/]/)
            .pop() ?? d,
      );
    },
    async readLines(workspace, file, from, count, signal) {
      const query = new URLSearchParams({ path: file, workspace, offset: String(from), limit: String(count) });
      const body = await readJson(fetch, `/tools/read_file?${query}`, signal);
      return typeof body['content'] === 'string' ? body['content'].split(/\r?\n/) : [];
    },
  };
}

export const daemonRepoSource: RepoSource = toolServiceRepoSource();
