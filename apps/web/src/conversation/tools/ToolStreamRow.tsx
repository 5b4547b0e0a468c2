// One row per tool call: what the agent did, to what, with which outcome, and the call's input and
// result in a body that opens on click.
import { memo, useEffect, useState, type ReactNode } from 'react';
import { Badge, StrokeIcon } from '@quor/ui';
import { DiffPreview } from '../diff/DiffPreview';
import { diffSummary } from '../diff/stats';
import { copyText } from '../markdown/copyText';
import { useEnterMotion } from '../markdown/motion';
import { stepTruncationNote } from './outcome';
import { META_RESULT_HIDDEN, isMetaTool, toolMetaSummary, type MetaSummary } from './meta';
import {
  STATUS_WORDS,
  lineChanges,
  rowDuration,
  rowObject,
  rowOutcome,
  rowReason,
  rowStatus,
  rowVerb,
  testBadge,
  type ToolRowStep,
} from './rowText';
import '../shared.css';
import './tools.css';

const COPIED_MS = 1500;

export const ICON_PATHS = {
  terminal: 'M4.5 5.5h15v13h-15zM7.5 9.5l3 2.5-3 2.5M12.5 15h4',
  file: 'M6.5 3.5h7l4 4v13h-11zM13.5 3.5v4h4',
  pencil: 'M14.5 5.5l4 4L9 19H5v-4zM12.5 7.5l4 4',
  search: 'M10.5 4.5a6 6 0 1 1 0 12a6 6 0 1 1 0-12zM15 15l4.5 4.5',
  globe:
    'M12 3.5a8.5 8.5 0 1 1 0 17a8.5 8.5 0 1 1 0-17zM3.5 12h17M12 3.5c2.5 2.5 2.5 14.5 0 17M12 3.5c-2.5 2.5-2.5 14.5 0 17',
  tool: 'M14.5 4.5a4 4 0 0 0-4.9 5.2L4.5 14.8l2.7 2.7 5.1-5.1a4 4 0 0 0 5.2-4.9l-2.5 2.5-2.3-.4-.4-2.3z',
  alert: 'M12 4L3 19.5h18zM12 10v4.5M12 17.2v.01',
  shield: 'M12 3.5l7 3v5c0 4.5-3 7.5-7 9-4-1.5-7-4.5-7-9v-5zM9 12l2 2 4-4',
  chevron: 'M9 6l6 6-6 6',
  check: 'M5 12.5l4.5 4.5L19 7.5',
  cross: 'M6.5 6.5l11 11M17.5 6.5l-11 11',
  graph: 'M5 18.5V10M10 18.5V5.5M15 18.5v-6M20 18.5v-9',
} as const;

function toolIcon(step: ToolRowStep): string {
  if (step.kind === 'bash') return ICON_PATHS.terminal;
  switch (step.name) {
    case 'read_file':
      return ICON_PATHS.file;
    case 'write_file':
    case 'edit_file':
      return ICON_PATHS.pencil;
    case 'glob':
    case 'grep':
      return ICON_PATHS.search;
    case 'web_fetch':
    case 'web_search':
    case 'docs_search':
      return ICON_PATHS.globe;
    default:
      return ICON_PATHS.tool;
  }
}

export function CopyButton({ label, text }: { label: string; text: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return undefined;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);
  return (
    <button
      type="button"
      className="dsh-tool-copy"
      aria-label={`${label}: скопировать в буфер обмена`}
      onClick={(event) => {
        event.stopPropagation();
        void copyText(text).then((outcome) => setCopied(outcome.ok));
      }}
    >
      {copied ? 'Скопировано' : 'Копировать'}
    </button>
  );
}

function prettyArgs(text: string): { text: string; raw: boolean } {
  try {
    return { text: JSON.stringify(JSON.parse(text), null, 2), raw: false };
  } catch {
    return { text, raw: true };
  }
}

function Section({
  title,
  copyLabel,
  text,
  error,
  children,
}: {
  title: string;
  copyLabel: string;
  text: string;
  error?: boolean;
  children?: ReactNode;
}) {
  return (
    <div className="dsh-tool-section" data-error={error ? 'true' : undefined}>
      <div className="dsh-tool-section-head">
        <span>{title}</span>
        <CopyButton label={copyLabel} text={text} />
      </div>
      {children}
      <pre className="dsh-tool-pre">{text}</pre>
    </div>
  );
}

function MetaBody({ meta, name, result }: { meta: MetaSummary; name: string; result: string }) {
  const fields = [...meta.fields].sort((a, b) => Number(b.label === 'Вопрос') - Number(a.label === 'Вопрос'));
  return (
    <div className="dsh-tool-meta">
      {fields.length > 0 ? (
        <dl className="dsh-tool-fields">
          {fields.map((f) => (
            <div key={f.label}>
              <dt>{f.label}</dt>
              <dd>{f.value}</dd>
            </div>
          ))}
        </dl>
      ) : null}
      {meta.options.length > 0 ? (
        <div className="dsh-tool-options">
          <span>Варианты</span>
          <ul aria-label="Варианты ответа">
            {meta.options.map((o, i) => (
              <li key={i} data-chosen={o.chosen ? 'true' : undefined}>
                {o.chosen ? '✓ ' : ''}
                {o.label}
                {o.chosen ? <span className="dsh-tool-chosen"> выбрано</span> : null}
              </li>
            ))}
          </ul>
        </div>
      ) : null}
      {meta.items.length > 0 ? (
        <ol className="dsh-tool-items">
          {meta.items.map((item, i) => (
            <li key={i}>{item}</li>
          ))}
        </ol>
      ) : null}
      {!META_RESULT_HIDDEN.has(name) && result.trim() !== '' ? (
        <pre className="dsh-tool-pre">{prettyArgs(result).text}</pre>
      ) : null}
    </div>
  );
}

export interface ToolStreamRowProps extends ToolRowStep {
  /** Starts the body open (an awaiting call opens by itself). */
  initiallyOpen?: boolean;
}

function ToolStreamRowView(props: ToolStreamRowProps) {
  const step = props;
  const outcome = rowOutcome(step);
  const status = rowStatus(step, outcome);
  const meta = isMetaTool(step.name) ? toolMetaSummary(step.name, step.detail, step.result) : null;
  const [open, setOpen] = useState(props.initiallyOpen ?? (status === 'awaiting' && !meta));
  const enterRef = useEnterMotion(undefined, step.enterSignature);
  const recovered = step.recovered === true;
  const failed = status === 'error' || status === 'policy' || status === 'denied';
  const glyph =
    status === 'running' ? (
      <span className="dsh-tool-spinner" aria-hidden="true" />
    ) : (
      <StrokeIcon path={failed && (!recovered || open) ? ICON_PATHS.alert : toolIcon(step)} size={15} />
    );
  const statusWord = status === 'running' && meta?.waitingWord ? meta.waitingWord : STATUS_WORDS[status];
  const badge = testBadge(step);
  const changes = lineChanges(step, status);
  const reason = rowReason(step, status);
  const truncation = stepTruncationNote(step);
  const awaitingWrite = status === 'awaiting' && step.preview ? step.preview : null;
  const args = step.kind === 'bash' ? { text: step.detail, raw: false } : prettyArgs(step.detail);
  const hasResult = step.result.trim() !== '';
  return (
    <div
      ref={enterRef}
      className="dsh-tool-stream"
      data-status={status}
      data-outcome={outcome.kind}
      data-open={open ? 'true' : 'false'}
      data-recovered={recovered ? 'true' : undefined}
      data-kind={step.kind}
    >
      <button type="button" className="dsh-tool-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="dsh-tool-glyph">{glyph}</span>
        <span className="dsh-tool-verb">{rowVerb(step, status)}</span>
        <span className="dsh-tool-object conv-fill-text" title={rowObject(step)}>
          {rowObject(step)}
        </span>
        {badge ? <Badge variant={badge.variant}>{badge.text}</Badge> : null}
        {changes ? (
          <span
            className="dsh-tool-changes"
            title={changes.complete ? 'Изменённые строки' : 'Не меньше стольких строк: дифф не проверен до конца'}
          >
            <span className="dsh-tool-added">{`+${changes.complete ? '' : '≥'}${changes.added}`}</span>{' '}
            <span className="dsh-tool-removed">{`−${changes.complete ? '' : '≥'}${changes.removed}`}</span>
          </span>
        ) : null}
        {typeof step.durationMs === 'number' && step.durationMs >= 0 ? (
          <span
            className="dsh-tool-duration"
            title={`Длительность: ${rowDuration(step.durationMs)} — от вызова до результата (таймстемпы журнала)`}
          >
            {rowDuration(step.durationMs)}
          </span>
        ) : null}
        <span className="dsh-tool-status">{statusWord}</span>
        {step.autoApproved ? (
          <span
            className="dsh-tool-auto"
            role="img"
            aria-label="одобрено автоматически (Full Access)"
            title="одобрено автоматически (Full Access) — отдельного подтверждения не было"
          >
            <StrokeIcon path={ICON_PATHS.shield} size={13} />
          </span>
        ) : null}
        <span className="dsh-tool-chevron" aria-hidden="true">
          <StrokeIcon path={ICON_PATHS.chevron} size={13} />
        </span>
      </button>
      {reason && !(recovered && failed && !open) ? <div className="dsh-tool-reason">{reason}</div> : null}
      {truncation ? <div className="dsh-tool-note">{truncation}</div> : null}
      {status === 'awaiting' && step.command ? <div className="dsh-tool-line">{`команда: ${step.command}`}</div> : null}
      {awaitingWrite ? (
        <div className="dsh-tool-line" title={awaitingWrite.path}>
          {diffSummary(awaitingWrite)}
        </div>
      ) : null}
      {open ? (
        <div className="dsh-tool-body">
          {step.autoApproved ? (
            <div className="dsh-tool-line">
              Доступ: одобрено автоматически (Full Access) — отдельного подтверждения не было.
            </div>
          ) : null}
          {awaitingWrite ? (
            <div className="dsh-tool-section">
              <div className="dsh-tool-section-head">будет записано</div>
              <DiffPreview preview={awaitingWrite} />
            </div>
          ) : null}
          {meta ? (
            <MetaBody meta={meta} name={step.name} result={step.result} />
          ) : (
            <>
              <Section
                title={step.kind === 'bash' ? 'Команда' : 'Вход'}
                copyLabel={step.kind === 'bash' ? 'команда' : 'вход'}
                text={args.text}
              >
                {args.raw ? (
                  <div className="dsh-tool-note">Аргументы инструмента пришли в необработанном формате</div>
                ) : null}
              </Section>
              {hasResult ? (
                <Section title="Результат" copyLabel="результат" text={step.result} error={outcome.isError} />
              ) : null}
            </>
          )}
        </div>
      ) : null}
    </div>
  );
}

export const ToolStreamRow = memo(ToolStreamRowView);
