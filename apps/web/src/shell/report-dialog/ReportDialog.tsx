// The problem-report dialog: each opening refills the form from its seed and gathers fresh diagnostics.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Dialog } from '@quor/ui';
import { appLogTailText } from '../services/appLog';
import {
  LOG_CUT_NOTE,
  diagnosticsSummary,
  errorDiagnostics,
  reportText,
  runDiagnostics,
  type ReportKind,
  type ReportSeed,
} from '../reports/diagnostics';
import { reportFullySent, reportOutcomeText, type ReportOutcome } from '../reports/delivery';
import { appVersionLine, reportEnvironment, userAgentHead } from '../reports/environment';
import { createReportSubmitter, type SubmitDeps } from '../reports/submission';
import { ReportForm } from './ReportForm';
import { isObject } from '../../values';

export type { ReportSeed } from '../reports/diagnostics';
export { ReportForm, REPORT_PRIVACY_LINE } from './ReportForm';

export const COPY_DONE = 'Отчёт скопирован. Отправьте его нам.';
export const COPY_FAILED =
  'Не удалось скопировать отчёт: буфер обмена недоступен. Выделите текст и скопируйте его вручную.';

/** The diagnostics block for a seed and the current log tail. */
export function seedDiagnostics(seed: ReportSeed | undefined): string {
  const tail = appLogTailText();
  const run = seed?.runContext;
  if (run && isObject(run.runtime)) {
    return runDiagnostics({ ...run, logTailWasCut: run.logTailWasCut === true || tail.cut }, tail.text);
  }
  const block = errorDiagnostics(seed?.error ?? null, tail.text);
  return tail.cut && !block.endsWith(LOG_CUT_NOTE) ? `${block}\n${LOG_CUT_NOTE}` : block;
}

async function copyText(text: string): Promise<boolean> {
  try {
    const clipboard = typeof navigator !== 'undefined' ? navigator.clipboard : undefined;
    if (!clipboard || typeof clipboard.writeText !== 'function') return false;
    await clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

export interface ReportDialogProps {
  open: boolean;
  onClose: () => void;
  seed?: ReportSeed;
  /** Replaces the deliveries (tests, other hosts). */
  deps?: SubmitDeps;
}

export default function ReportDialog({ open, onClose, seed, deps }: ReportDialogProps) {
  // Seeded already on the first render, so an opened dialog never shows empty fields first.
  const [kind, setKind] = useState<ReportKind>(() => seed?.kind ?? 'bug');
  const [title, setTitle] = useState(() => seed?.title ?? '');
  const [description, setDescription] = useState(() => seed?.description ?? '');
  const [diagnostics, setDiagnostics] = useState(() => (open ? seedDiagnostics(seed) : ''));
  const [pending, setPending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<ReportOutcome | null>(null);
  const [copyNote, setCopyNote] = useState('');
  // One submitter for the dialog's life: its guard is what keeps submissions one at a time.
  const [submitter] = useState(() => createReportSubmitter(deps));
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Refilled on each opening only: a seed object rebuilt by the opener must not wipe what the user typed.
  const seedRef = useRef(seed);
  seedRef.current = seed;
  useEffect(() => {
    if (!open) return;
    const current = seedRef.current;
    setKind(current?.kind ?? 'bug');
    setTitle(current?.title ?? '');
    setDescription(current?.description ?? '');
    setDiagnostics(seedDiagnostics(current));
    setCopyNote('');
    setPending(false);
    setError(null);
    setOutcome(null);
  }, [open]);

  const onSubmit = useCallback(async () => {
    if (submitter.pending) return;
    setError(null);
    setCopyNote('');
    const started = submitter.submit({ kind, title, description, diagnostics });
    if (submitter.pending) setPending(true);
    const result = await started;
    if (!mounted.current) return;
    setPending(submitter.pending);
    if (result.status === 'invalid') setError(result.error);
    if (result.status !== 'done') return;
    setOutcome(result.outcome);
    if (reportFullySent(result.outcome)) {
      setTitle('');
      setDescription('');
    }
  }, [submitter, kind, title, description, diagnostics]);

  const onCopy = useCallback(async () => {
    const ok = await copyText(reportText({ kind, title, description, diagnostics }));
    if (mounted.current) setCopyNote(ok ? COPY_DONE : COPY_FAILED);
  }, [kind, title, description, diagnostics]);

  const inertBehind =
    typeof document !== 'undefined' && document.querySelector('.quor-error-screen')
      ? '.quor-error-screen'
      : '.app-frame';
  const sent = reportFullySent(outcome);
  return (
    <Dialog
      open={open}
      onClose={onClose}
      title="Сообщить о проблеме"
      width={520}
      layer="nested"
      backgroundInertSelector={inertBehind}
    >
      <ReportForm
        kind={kind}
        title={title}
        description={description}
        diagnostics={diagnostics}
        diagnosticsSummary={diagnosticsSummary(diagnostics)}
        pending={pending}
        error={error}
        sent={sent}
        outcomeText={outcome ? reportOutcomeText(outcome) : ''}
        copyNote={copyNote}
        versionLine={appVersionLine(reportEnvironment().appVersion)}
        userAgent={userAgentHead()}
        onKind={setKind}
        onTitle={setTitle}
        onDescription={setDescription}
        onCopy={() => void onCopy()}
        onSubmit={() => void onSubmit()}
        onClose={onClose}
      />
    </Dialog>
  );
}
