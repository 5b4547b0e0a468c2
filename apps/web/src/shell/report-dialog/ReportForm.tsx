// The problem report's form, presentational: every value and callback comes from its host.
import { useEffect, useRef } from 'react';
import { Badge, Button, SegmentedControl, TextArea, TextField, installStyle } from '@quor/ui';
import { REPORT_KINDS, type ReportKind } from '../reports/diagnostics';
import { ReportRequestError } from '../reports/delivery';

export const REPORT_PRIVACY_LINE =
  'На сервер уходят только текст отчёта, версия приложения, ОС и блок диагностики; файлы, ключи и переписка не отправляются.';
export const AUTO_SCRUB_NOTE =
  'Автоматическая диагностика: секреты, токены, ключи и посторонние пути вырезаны в приложении.';
// The typed text is scrubbed by the page as well before it leaves (see submission.ts).
export const USER_TEXT_NOTE = 'Ваш текст тоже проходит очистку: секреты, токены и пути вырезаются перед отправкой.';

installStyle(
  'ReportForm:STYLES',
  `@layer legacy {
  .quor-report { display: flex; flex-direction: column; gap: 14px; outline: none; }
  .quor-report__diag { border-radius: var(--r-md); background: var(--fill-0); box-shadow: inset 0 0 0 1px var(--line-1); }
  .quor-report__diag > summary { cursor: pointer; padding: 8px 12px; font-size: 12px; color: var(--ink-2); }
  .quor-report__diag pre {
    margin: 0; padding: 0 12px 12px; max-height: 220px; overflow: auto; white-space: pre-wrap; overflow-wrap: anywhere;
    font: var(--text-code, 12px/1.5 monospace); color: var(--ink-2);
  }
  .quor-report__notes { display: flex; flex-direction: column; gap: 4px; margin: 0; padding: 0; list-style: none; font-size: 12px; line-height: 18px; color: var(--ink-3); }
  .quor-report__error { margin: 0; font-size: 13px; color: var(--bad); }
  .quor-report__outcome { margin: 0; font-size: 13px; color: var(--ink-1); }
  .quor-report__note { margin: 0; font-size: 12px; color: var(--ink-2); }
  .quor-report__actions { display: flex; justify-content: flex-end; gap: 8px; }
  .quor-report__done { display: flex; flex-direction: column; align-items: flex-start; gap: 12px; }
}`,
);

export interface ReportFormProps {
  kind: ReportKind;
  title: string;
  description: string;
  diagnostics: string;
  diagnosticsSummary: string;
  pending: boolean;
  error: string | Error | null;
  /** The outcome is fully sent: the form shows its success view. */
  sent: boolean;
  outcomeText: string;
  copyNote: string;
  versionLine: string;
  userAgent: string;
  onKind: (kind: ReportKind) => void;
  onTitle: (text: string) => void;
  onDescription: (text: string) => void;
  onCopy: () => void;
  onSubmit: () => void;
  onClose: () => void;
}

function errorLine(error: string | Error | null): string {
  if (!error) return '';
  if (typeof error === 'string') return error;
  return error instanceof ReportRequestError && error.code ? `${error.message} (${error.code})` : error.message;
}

export function ReportForm(props: ReportFormProps) {
  const region = useRef<HTMLElement>(null);
  useEffect(() => {
    if (props.sent) region.current?.focus();
  }, [props.sent]);

  if (props.sent) {
    return (
      <section ref={region} className="quor-report quor-report__done" aria-label="Сообщить о проблеме" tabIndex={-1}>
        <Badge variant="success">Отправлено</Badge>
        <p className="quor-report__outcome" role="status">
          {props.outcomeText}
        </p>
        <Button variant="primary" onClick={props.onClose}>
          Закрыть
        </Button>
      </section>
    );
  }

  const blank = props.title.trim() === '' || props.description.trim() === '';
  const error = errorLine(props.error);
  return (
    <section ref={region} className="quor-report" aria-label="Сообщить о проблеме" tabIndex={-1}>
      <div className="quor-field">
        <span className="quor-field__label">Тип</span>
        <SegmentedControl ariaLabel="Тип" options={REPORT_KINDS} value={props.kind} onChange={props.onKind} size="sm" />
      </div>
      <TextField label="Заголовок" value={props.title} onChange={props.onTitle} placeholder="Кратко: что произошло" />
      <TextArea
        label="Описание"
        value={props.description}
        onChange={props.onDescription}
        placeholder="Что вы делали, что ожидали и что получилось"
        rows={6}
      />
      {props.diagnostics.trim() !== '' ? (
        <details className="quor-report__diag">
          <summary>{props.diagnosticsSummary || 'Диагностика'}</summary>
          <pre>{props.diagnostics}</pre>
        </details>
      ) : null}
      <ul className="quor-report__notes">
        <li>{REPORT_PRIVACY_LINE}</li>
        <li>{AUTO_SCRUB_NOTE}</li>
        <li>{USER_TEXT_NOTE}</li>
        <li>{`${props.versionLine} · ${[...props.userAgent].slice(0, 120).join('')}`}</li>
      </ul>
      {error ? (
        <p className="quor-report__error" role="alert">
          {error}
        </p>
      ) : null}
      {props.outcomeText ? (
        <p className="quor-report__outcome" role="status">
          {props.outcomeText}
        </p>
      ) : null}
      {props.copyNote ? (
        <p className="quor-report__note" role="status">
          {props.copyNote}
        </p>
      ) : null}
      <div className="quor-report__actions">
        <Button variant="ghost" aria-label="Скопировать отчёт" title="Скопировать отчёт" onClick={props.onCopy}>
          Копировать
        </Button>
        <Button variant="primary" onClick={props.onSubmit} disabled={props.pending || blank}>
          {props.pending ? 'Отправка…' : 'Отправить'}
        </Button>
      </div>
    </section>
  );
}
