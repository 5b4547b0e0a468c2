// Sending one report: validation, the local copy first, then the server copy whatever the local result,
// and a guard so that a second submit while one runs is ignored.
import {
  ReportRequestError,
  createReport,
  sendReportToServer,
  type LocalReportBody,
  type LocalResult,
  type ReportOutcome,
  type ServerReportBody,
  type ServerResult,
} from './delivery';
import type { ReportKind } from './diagnostics';
import { reportClientId, reportEnvironment, userAgentHead, type ReportEnvironment } from './environment';
import { scrubReportText } from '../services/sanitize';
import { errorMessage } from '../../values';

export const FILL_IN_TEXT = 'Заполните заголовок и описание';
export const DIAGNOSTICS_DIVIDER = '--- Диагностика ---';

export interface ReportDraft {
  kind: ReportKind;
  title: string;
  description: string;
  diagnostics: string;
}

export type SubmitResult =
  { status: 'invalid'; error: string } | { status: 'busy' } | { status: 'done'; outcome: ReportOutcome };

export interface SubmitDeps {
  createReport?: (body: LocalReportBody) => Promise<string>;
  sendReportToServer?: (body: ServerReportBody) => Promise<ServerResult>;
  environment?: () => ReportEnvironment;
  userAgent?: () => string;
  clientId?: () => string;
}

function localFailure(error: unknown): LocalResult {
  const message = errorMessage(error) || 'Не удалось сохранить локальную копию';
  const code = error instanceof ReportRequestError && error.code ? ` (${error.code})` : '';
  return { ok: false, message: `${message}${code}` };
}

export interface ReportSubmitter {
  submit(draft: ReportDraft): Promise<SubmitResult>;
  readonly pending: boolean;
}

export function createReportSubmitter(deps: SubmitDeps = {}): ReportSubmitter {
  let running = false;
  const local = deps.createReport ?? ((body: LocalReportBody) => createReport(body));
  const server = deps.sendReportToServer ?? ((body: ServerReportBody) => sendReportToServer(body));
  return {
    get pending() {
      return running;
    },
    async submit(draft) {
      if (running) return { status: 'busy' };
      const title = draft.title.trim();
      const description = draft.description.trim();
      if (title === '' || description === '') return { status: 'invalid', error: FILL_IN_TEXT };
      running = true;
      let localResult: LocalResult = { ok: false, message: 'Локальная копия не создавалась' };
      try {
        const environment = (deps.environment ?? (() => reportEnvironment()))();
        // What the user typed may hold a pasted key or a home path; it leaves the page scrubbed like the rest.
        const sentTitle = scrubReportText(title);
        const sentDescription = scrubReportText(description);
        const diagnostics = draft.diagnostics.trim() === '' ? '' : draft.diagnostics;
        const localDescription = diagnostics
          ? `${sentDescription}\n\n${DIAGNOSTICS_DIVIDER}\n\n${diagnostics}`
          : sentDescription;
        try {
          const id = await local({
            kind: draft.kind,
            title: sentTitle,
            description: localDescription,
            app_version: environment.appVersion,
            os: (deps.userAgent ?? (() => userAgentHead()))(),
          });
          localResult = { ok: true, id };
        } catch (error) {
          localResult = localFailure(error);
        }
        const serverResult = await server({
          kind: draft.kind,
          title: sentTitle,
          description: sentDescription,
          app_version: environment.appVersion,
          os: environment.platform,
          diagnostics,
          client_id: (deps.clientId ?? reportClientId)(),
        });
        return { status: 'done', outcome: { local: localResult, server: serverResult } };
      } catch (error) {
        const message = errorMessage(error) || 'Неизвестная ошибка';
        return { status: 'done', outcome: { local: localResult, server: { ok: false, status: null, message } } };
      } finally {
        running = false;
      }
    },
  };
}
