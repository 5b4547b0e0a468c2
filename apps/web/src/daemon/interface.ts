// The daemon's HTTP interface as the host and the page call it, and the reading of its JSON answers that
// the settings-side, report and administrator clients share.
import { daemonErrorText, DaemonUnreachableError } from './transport';
import { jsonObjectOf, textOf } from '../values';

export interface DaemonEndpoint {
  methods: readonly string[];
  /** `{name}` marks a URL-encoded id. */
  paths: readonly string[];
  caller: string;
}

/** Every endpoint called; a daemon built for this application, or a test double of it, answers all of them. */
export const DAEMON_INTERFACE: readonly DaemonEndpoint[] = [
  {
    methods: ['GET'],
    paths: ['/health'],
    caller: 'host health probe; page run stream health probe and platform facts',
  },
  { methods: ['POST'], paths: ['/daemon/shutdown'], caller: 'host stop sequence' },
  { methods: ['POST'], paths: ['/daemon/bootstrap'], caller: 'page in a plain browser (same origin)' },
  { methods: ['GET', 'POST'], paths: ['/runs'], caller: 'run-mode probe, list, create' },
  { methods: ['GET'], paths: ['/runs/{id}'], caller: 'run record; stale probe' },
  {
    methods: ['POST'],
    paths: [
      '/runs/{id}/cancel',
      '/runs/{id}/input',
      '/runs/{id}/approval',
      '/runs/{id}/answer',
      '/runs/{id}/tool-result',
      '/runs/{id}/credential',
      '/runs/{id}/policy',
      '/runs/{id}/compact',
    ],
    caller: 'server-run client',
  },
  { methods: ['GET'], paths: ['/runs/{id}/workers', '/runs/{id}/messages'], caller: 'server-run client' },
  { methods: ['POST'], paths: ['/runs/compact'], caller: 'session compaction through the daemon' },
  { methods: ['GET'], paths: ['/runs/{id}/events?after={n}'], caller: 'run event stream' },
  { methods: ['POST'], paths: ['/sessions/{id}/events'], caller: 'journal mirror of local runs' },
  {
    methods: ['GET'],
    paths: ['/sessions/{id}/events', '/sessions/{id}/turns?limit={n}'],
    caller: 'turn outline, answer ratings, session statistics',
  },
  {
    methods: ['GET', 'PUT', 'DELETE'],
    paths: ['/sessions/{id}/feedback', '/sessions/{id}/feedback/{messageId}'],
    caller: 'answer ratings',
  },
  {
    methods: ['GET', 'POST', 'DELETE'],
    paths: [
      '/sessions/{id}/schedules',
      '/sessions/{id}/schedules/{scheduleId}',
      '/sessions/{id}/schedules/{scheduleId}/fire',
    ],
    caller: 'schedules',
  },
  { methods: ['GET', 'POST'], paths: ['/tools/{tool}', '/tools/approvals/{id}'], caller: 'local tool executor' },
  { methods: ['GET'], paths: ['/tools/platform'], caller: 'platform facts' },
  { methods: ['GET', 'POST'], paths: ['/tools/terminal'], caller: 'terminal client (and paths below it)' },
  {
    methods: ['GET'],
    paths: ['/tools/list_dir', '/tools/read_file'],
    caller: 'folder picker; deliverable probe and whole-file read',
  },
  {
    methods: ['GET', 'POST'],
    paths: ['/jobs', '/jobs/{id}', '/jobs/{id}/output', '/jobs/{id}/kill'],
    caller: 'background jobs',
  },
  { methods: ['GET', 'POST'], paths: ['/goals', '/goals/{action}'], caller: 'goals' },
  { methods: ['GET'], paths: ['/mcp/tools'], caller: 'MCP tool list for the model' },
  { methods: ['POST'], paths: ['/mcp/{server}/call'], caller: 'MCP tool call' },
  { methods: ['POST'], paths: ['/context/extract'], caller: 'context attachments' },
  { methods: ['GET', 'POST', 'DELETE'], paths: ['/mcp/servers', '/mcp/servers/{id}'], caller: 'MCP server settings' },
  {
    methods: ['POST'],
    paths: ['/mcp/{server}/start', '/mcp/{server}/stop'],
    caller: 'MCP server settings and market installs',
  },
  {
    methods: ['GET', 'POST'],
    paths: ['/skills', '/skills/{name}', '/skills/reload'],
    caller: 'skills settings; the run skill registry and skill tool',
  },
  { methods: ['GET', 'POST'], paths: ['/market/offers', '/market/offers/{id}'], caller: 'install offers' },
  {
    methods: ['GET', 'POST'],
    paths: ['/market/catalog', '/market/installed', '/market/install', '/market/uninstall', '/market/install-remote'],
    caller: 'extensions',
  },
  {
    methods: ['GET', 'POST'],
    paths: ['/telemetry/status', '/telemetry/config', '/telemetry/account'],
    caller: 'usage statistics settings',
  },
  { methods: ['POST'], paths: ['/open-external'], caller: 'opening links from the desktop window' },
  { methods: ['POST'], paths: ['/reports'], caller: 'problem report dialog' },
  {
    methods: ['GET', 'POST'],
    paths: ['/reports', '/reports/{id}/status', '/admin/publish'],
    caller: 'administrator views',
  },
];

export const DAEMON_NOT_JSON_TEXT = 'Демон ответил не JSON';

// A refusal about the workspace folder reads as a Russian sentence; the daemon's own words go to the log.
const WORKSPACE_REFUSALS: Readonly<Record<string, string>> = {
  WORKSPACE_REQUIRED: 'Демону не передана рабочая папка: откройте проект или перезапустите демон.',
  WORKSPACE_UNAVAILABLE: 'Рабочая папка проекта недоступна демону: проверьте, что папка существует и открыта.',
};

/** The sentence for a workspace refusal code, or null for any other code. */
export function workspaceRefusalText(code: string): string | null {
  return WORKSPACE_REFUSALS[code] ?? null;
}
/** The front end's development-server configuration, which must forward the daemon's routes. */
export const DEV_SERVER_CONFIG = 'vite.config.ts';

/** Shown when a development server answered a daemon route with its own HTML page. */
export const notProxiedHint = (route: string): string =>
  `Ответ не от демона: маршрут ${route} не проксируется (${DEV_SERVER_CONFIG})`;

/** A daemon refusal: a failure status, or `isError` on a success. */
export class DaemonRequestError extends Error {
  override name = 'DaemonRequestError';
  constructor(
    message: string,
    readonly status: number,
    readonly code: string,
    /** Refused by the access policy. */
    readonly denied = false,
  ) {
    super(message);
  }
}

/** The JSON object of an answer's body, or null for anything else (no body, not JSON, an array). */
export async function readJsonObject(response: Response): Promise<Record<string, unknown> | null> {
  return jsonObjectOf(await response.text().catch(() => ''));
}

export interface ReadAnswerOptions {
  /** Shown instead of the not-JSON text when a success is an HTML page (a dev server that did not forward the route). */
  htmlHint?: string;
  /** Reads whose `isError` is information, not a refusal. */
  acceptIsError?: boolean;
}

/**
 * The JSON object of a daemon answer. An answer without one is not from the daemon: a success says so, a
 * 401 or 403 is a refusal, any other failure means the daemon is unreachable at `url`.
 */
export async function readDaemonAnswer(
  response: Response,
  url: string,
  options: ReadAnswerOptions = {},
): Promise<Record<string, unknown>> {
  const status = response.status;
  const body = jsonObjectOf(await response.text().catch(() => ''));
  if (!body) {
    if (status === 401 || status === 403)
      throw new DaemonRequestError(daemonErrorText(status), status, '', status === 403);
    if (response.ok && options.htmlHint && /text\/html/i.test(response.headers.get('content-type') ?? ''))
      throw new Error(options.htmlHint);
    if (response.ok) throw new Error(DAEMON_NOT_JSON_TEXT);
    throw new DaemonUnreachableError(url);
  }
  if (!response.ok || (body['isError'] === true && options.acceptIsError !== true)) {
    const code = textOf(body['code']);
    const denied = body['denied'] === true || code === 'POLICY_DENIED' || status === 403;
    throw new DaemonRequestError(daemonErrorText(status, body), status, code, denied);
  }
  return body;
}
