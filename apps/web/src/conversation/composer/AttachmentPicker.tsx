// Files attached to the next task: the picker with its limits and reading state, and the chips that
// show what each file gave to the context.
import { useEffect, useRef, useState } from 'react';
import { Icon } from '@quor/ui';
import {
  attachmentBadge,
  attachmentPreview,
  attachmentSizeText,
  attachmentsSummary,
  attachmentWarning,
  extractAttachment,
  thumbnailNote,
  type Attachment,
  type AttachmentFile,
} from '../../engine/tools/attachments';
import { attachPickerState, planAttachments } from './attachments';
import { errorText } from '../../values';

export type AttachmentReader = (file: AttachmentFile, signal: AbortSignal) => Promise<Attachment>;

export interface AttachmentPickerProps {
  attachments: readonly Attachment[];
  onChange: (attachments: Attachment[]) => void;
  streaming: boolean;
  /** Replaces the extraction (tests). */
  read?: AttachmentReader;
}

export function AttachmentPicker({
  attachments,
  onChange,
  streaming,
  read = extractAttachment,
}: AttachmentPickerProps) {
  const input = useRef<HTMLInputElement | null>(null);
  const reading = useRef<AbortController | null>(null);
  const [pending, setPending] = useState(0);
  const [message, setMessage] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const latest = useRef(attachments);
  latest.current = attachments;
  const state = attachPickerState({ streaming, count: attachments.length, reading: pending });

  const pick = async (files: File[]) => {
    const plan = planAttachments(latest.current, files);
    setMessage(plan.message);
    setFailure(null);
    if (plan.accepted.length === 0) return;
    reading.current?.abort();
    const controller = new AbortController();
    reading.current = controller;
    setPending(plan.accepted.length);
    const results = await Promise.allSettled(plan.accepted.map((file) => read(file, controller.signal)));
    if (controller.signal.aborted) return;
    reading.current = null;
    setPending(0);
    const failed = results.find((r): r is PromiseRejectedResult => r.status === 'rejected');
    if (failed) setFailure(errorText(failed.reason));
    const done = results
      .filter((r): r is PromiseFulfilledResult<Attachment> => r.status === 'fulfilled')
      .map((r) => r.value);
    if (done.length > 0) onChange([...latest.current, ...done]);
  };

  // Files pasted into the composer are attached as if picked; a pasted text stays the field's.
  const pickRef = useRef(pick);
  pickRef.current = pick;
  const refusal = state.disabled ? state.label : null;
  useEffect(() => {
    const capsule = input.current?.closest('.composer-capsule');
    if (!capsule) return undefined;
    const onPaste = (event: Event) => {
      const files = Array.from((event as ClipboardEvent).clipboardData?.files ?? []);
      if (files.length === 0) return;
      event.preventDefault();
      if (refusal) setMessage(refusal);
      else void pickRef.current(files);
    };
    capsule.addEventListener('paste', onPaste);
    return () => capsule.removeEventListener('paste', onPaste);
  }, [refusal]);

  return (
    <div className="composer-attach">
      <button
        type="button"
        className="composer-attach-button"
        disabled={state.disabled}
        aria-label={state.label}
        title={state.label}
        onClick={() => input.current?.click()}
      >
        {pending > 0 ? (
          `Читаю ${pending}…`
        ) : (
          // The plus is drawn: the fullwidth sign of the label is missing from many desktops' fonts.
          <>
            <Icon name="plus" size={13} />
            {`Файлы${attachments.length > 0 ? ` ${attachments.length}` : ''}`}
          </>
        )}
      </button>
      <input
        ref={input}
        type="file"
        multiple
        hidden
        data-testid="attach-input"
        onChange={(event) => {
          const files = Array.from(event.target.files ?? []);
          event.target.value = '';
          void pick(files);
        }}
      />
      {message ? <div className="composer-attach-message">{message}</div> : null}
      {failure ? (
        <div className="composer-attach-failure" role="alert">
          {failure}
        </div>
      ) : null}
      {attachments.length > 0 ? <div className="composer-attach-summary">{attachmentsSummary(attachments)}</div> : null}
    </div>
  );
}

export function AttachmentChips({
  attachments,
  onRemove,
}: {
  attachments: readonly Attachment[];
  onRemove?: (id: string) => void;
}) {
  if (attachments.length === 0) return null;
  return (
    <div className="composer-files" aria-label="Файлы в контексте">
      {attachments.map((file) => {
        const preview = attachmentPreview(file.text);
        const warning = attachmentWarning(file);
        const thumbNote = thumbnailNote(file);
        return (
          <div key={file.id} className="composer-file" data-kind={file.kind}>
            <details className="composer-file__details">
              <summary>
                <span className="composer-file-badge">{attachmentBadge(file)}</span>
                <span className="composer-file-name">{file.name}</span>
                <span className="composer-file-size">{attachmentSizeText(file.size)}</span>
              </summary>
              {onRemove ? (
                <dl className="composer-file-facts">
                  <dt>Тип</dt>
                  <dd>{`${file.mimeType} (${file.kind})`}</dd>
                  <dt>Размер</dt>
                  <dd>{`${attachmentSizeText(file.size)} · ${file.size} Б`}</dd>
                  <dt>Извлечено</dt>
                  <dd>{`${file.text.length} символов · обрезано: ${file.truncated ? 'да' : 'нет'}`}</dd>
                </dl>
              ) : null}
              {onRemove && file.previewUrl ? (
                <img className="composer-file-thumb" src={file.previewUrl} alt={file.name} />
              ) : null}
              {onRemove && thumbNote ? <div className="composer-file-note">{thumbNote}</div> : null}
              {onRemove && preview.text ? <pre className="composer-file-preview">{preview.text}</pre> : null}
              {onRemove && preview.note ? (
                <div className="composer-file-note">{`${preview.note} (в контекст модели уходит весь извлечённый текст)`}</div>
              ) : null}
              {onRemove && warning ? <div className="composer-file-warning">{warning}</div> : null}
            </details>
            {/* Beside the chip, not inside it: removing a file must not need opening it first. */}
            {onRemove ? (
              <button
                type="button"
                className="composer-file-remove"
                aria-label={`Убрать ${file.name}`}
                title={`Убрать ${file.name}`}
                onClick={() => onRemove(file.id)}
              >
                ×
              </button>
            ) : null}
          </div>
        );
      })}
    </div>
  );
}
