// @-mentions in the composer: the suggestion pop-up for the token at the caret, and the chips of what
// the next task will carry as context, each checked against the project's file list.
import { useState, type ReactNode } from 'react';
import {
  cutMentionPreview,
  GIT_UNAVAILABLE,
  MENTION_LABELS,
  TERMINAL_UNAVAILABLE,
  type FileEntry,
  type MentionChip,
  type MentionSuggestion,
} from '../../engine/tools/mentions';

export type ChipStatus = 'ok' | 'missing' | 'unverified' | 'unavailable';

export interface ChipView extends MentionChip {
  label: string;
  status: ChipStatus;
  note: string;
}

export const STREAMING_MENTION_NOTE =
  'упоминания подставляются только в новую задачу; в текущий ход текст уходит без контекста';

/** Whether a chip names something the task can read; `files` is null when the list could not be read. */
export function mentionChipStatus(chip: MentionChip, files: readonly FileEntry[] | null): ChipView {
  const label = MENTION_LABELS[chip.kind];
  if (chip.kind === 'git') return { ...chip, label, status: 'unavailable', note: GIT_UNAVAILABLE };
  if (chip.kind === 'terminal') return { ...chip, label, status: 'unavailable', note: TERMINAL_UNAVAILABLE };
  if (chip.kind === 'repo') return { ...chip, label, status: 'ok', note: '' };
  if (files === null)
    return { ...chip, label, status: 'unverified', note: 'список файлов проекта недоступен — проверить не удалось' };
  const entry = files.find((f) => f.path === chip.path);
  const wantDir = chip.kind === 'folder';
  if (!entry || entry.isDir !== wantDir) {
    return {
      ...chip,
      label,
      status: 'missing',
      note: wantDir ? 'папка не найдена в проекте' : 'файл не найден в проекте',
    };
  }
  return { ...chip, label, status: 'ok', note: '' };
}

export function mentionPopupHead(suggestions: readonly MentionSuggestion[], term: string): string {
  const kinds = new Set(suggestions.map((s) => s.kind));
  let head: string;
  if (kinds.has('repo') || kinds.has('git') || kinds.has('terminal')) head = 'Контекст';
  else if (kinds.has('file') && kinds.has('folder')) head = 'Файлы и папки';
  else if (kinds.has('folder')) head = 'Папки';
  else head = 'Файлы';
  return term.trim() ? `${head} · ${term}` : head;
}

function highlight(text: string, term: string): ReactNode {
  const at = term ? text.toLowerCase().indexOf(term.toLowerCase()) : -1;
  if (at < 0) return text;
  return (
    <>
      {text.slice(0, at)}
      <mark>{text.slice(at, at + term.length)}</mark>
      {text.slice(at + term.length)}
    </>
  );
}

export function MentionPopup({
  suggestions,
  term,
  active,
  streaming,
  onHover,
  onTake,
}: {
  suggestions: readonly MentionSuggestion[];
  term: string;
  active: number;
  streaming: boolean;
  onHover: (index: number) => void;
  onTake: (suggestion: MentionSuggestion) => void;
}) {
  if (streaming) {
    return (
      <div className="composer-mentions" role="note">
        {STREAMING_MENTION_NOTE}
      </div>
    );
  }
  return (
    <div className="composer-mentions" role="listbox" aria-label="Упоминания контекста">
      <div className="composer-mentions-head">{mentionPopupHead(suggestions, term)}</div>
      {suggestions.map((s, i) => (
        <div
          key={s.token}
          role="option"
          aria-selected={i === active}
          aria-disabled={!s.available || undefined}
          className="composer-mention-option"
          data-kind={s.kind}
          ref={(el) => {
            if (el && i === active) el.scrollIntoView?.({ block: 'nearest' });
          }}
          onMouseEnter={() => onHover(i)}
          onMouseDown={(event) => {
            event.preventDefault();
            onTake(s);
          }}
        >
          <span className="composer-mention-icon" aria-hidden="true">
            {s.kind === 'folder' ? '▸' : s.kind === 'file' ? '·' : '@'}
          </span>
          <span className="composer-mention-path">{highlight(s.path || s.token, term)}</span>
          <span className="composer-mention-label">{s.label}</span>
          {i === active ? <span aria-hidden="true">↵</span> : null}
          {!s.available ? <span className="composer-mention-note">{`недоступно — ${s.note}`}</span> : null}
        </div>
      ))}
    </div>
  );
}

export function MentionChips({
  chips,
  onRemove,
  preview,
}: {
  chips: readonly ChipView[];
  onRemove: (chip: ChipView) => void;
  /** Reads what a chip would add; without it the chips open no preview. */
  preview?: (chip: ChipView) => Promise<string>;
}) {
  const [open, setOpen] = useState<{ token: string; text: string | null } | null>(null);
  const shown = open && chips.some((c) => c.token === open.token) ? open : null;
  const toggle = (chip: ChipView) => {
    if (!preview || shown?.token === chip.token) return setOpen(null);
    setOpen({ token: chip.token, text: null });
    void preview(chip).then((text) =>
      setOpen((current) => (current?.token === chip.token ? { token: chip.token, text } : current)),
    );
  };
  if (chips.length === 0) return null;
  const previewed = shown ? chips.find((c) => c.token === shown.token)! : null;
  const body = shown?.text != null ? cutMentionPreview(shown.text) : null;
  return (
    <>
      <div className="composer-chips" aria-label="Контекст задачи">
        {chips.map((chip) => (
          <span key={chip.token} className="composer-chip" data-status={chip.status}>
            <span
              className="composer-chip-open"
              role={preview ? 'button' : undefined}
              tabIndex={preview ? 0 : undefined}
              aria-expanded={preview ? shown?.token === chip.token : undefined}
              onClick={() => toggle(chip)}
              onKeyDown={(event) => {
                if (event.key !== 'Enter' && event.key !== ' ') return;
                event.preventDefault();
                toggle(chip);
              }}
            >
              <span>@</span>
              <span className="composer-chip-label">{chip.label}</span>
              {chip.path ? <span className="composer-chip-path">{chip.path}</span> : null}
              {chip.status !== 'ok' ? <span className="composer-chip-note">{chip.note}</span> : null}
            </span>
            <button
              type="button"
              aria-label={`Убрать из контекста: ${chip.path || chip.label}`}
              onClick={() => onRemove(chip)}
            >
              ×
            </button>
          </span>
        ))}
      </div>
      {previewed ? (
        <div
          className="composer-chip-preview"
          role="region"
          aria-label={`Предпросмотр ${previewed.path || previewed.label}`}
        >
          <div className="composer-chip-preview-head">
            <span>{`Предпросмотр ${previewed.path || previewed.label}`}</span>
            <button type="button" onClick={() => setOpen(null)}>
              Закрыть
            </button>
          </div>
          {body ? <pre>{body.text}</pre> : <p>читаю…</p>}
          {body?.note ? <p className="composer-chip-note">{body.note}</p> : null}
        </div>
      ) : null}
    </>
  );
}
