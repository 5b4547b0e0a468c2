// The task input: a growing field with the slash-command pop-up, the send button (or, while a turn
// runs, stop and steer). The panel decides what a submit means (command, steer or send).
import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { Button, Kbd } from '@quor/ui';
import type { ModelOption } from '../../shell/model-picker/selectorState';
import {
  addChip,
  addChipsFromText,
  applyMention,
  findMentionToken,
  mentionKeys,
  removeChip,
  removeChipToken,
  suggestMentions,
  type FileEntry,
  type MentionChip,
  type MentionSuggestion,
} from '../../engine/tools/mentions';
import { MentionChips, MentionPopup, mentionChipStatus } from './mentions';
import { ComposerCapsule } from './ComposerCapsule';
import { useComposerAutosize } from './hooks';
import { slashSuggestions } from './slash';
import { ENTER_TITLES, composerSubmitBlocked, composerSubmitHint, enterAction, enterBehaviorOf } from './submit';

export const COMPOSER_PLACEHOLDER = 'Опишите задачу… @ — файлы проекта';

export interface ComposerProps {
  draft: string;
  onDraftChange: (draft: string) => void;
  onSubmit: () => void;
  onStop: () => void;
  streaming: boolean;
  /** The `enter_behavior` setting: "send", anything else means Meta/Ctrl+Enter. */
  enterBehavior: unknown;
  models: readonly ModelOption[];
  selectedModel: string;
  authMode?: string | null;
  catalogError?: string | null;
  hasConfiguredProviders: boolean;
  hasContext?: boolean;
  above?: ReactNode;
  toolbar?: ReactNode;
  right?: ReactNode;
  /** @-mentions: the project's files (null when the list cannot be read) and the picked chips. */
  mentions?: {
    entries: readonly FileEntry[] | null;
    bound: boolean;
    chips: readonly MentionChip[];
    onChipsChange: (chips: MentionChip[]) => void;
    /** Reads what a chip adds, for its preview. */
    preview?: (chip: MentionChip) => Promise<string>;
  };
}

/** The slash pop-up is open for a draft like "/he" unless dismissed for exactly that draft. */
function slashOpen(draft: string, dismissed: string | null): boolean {
  return draft.startsWith('/') && !/\s/.test(draft) && slashSuggestions(draft).length > 0 && dismissed !== draft;
}

export function Composer(props: ComposerProps) {
  const { draft, onDraftChange, onSubmit, onStop, streaming } = props;
  const behavior = enterBehaviorOf(props.enterBehavior);
  const field = useRef<HTMLTextAreaElement | null>(null);
  const [focused, setFocused] = useState(false);
  const [dismissed, setDismissed] = useState<string | null>(null);
  const [active, setActive] = useState(0);
  const listId = useId();
  useComposerAutosize(field, draft);
  useEffect(() => setActive(0), [draft]);

  const mentions = props.mentions;
  const [caret, setCaret] = useState(draft.length);
  const [closedToken, setClosedToken] = useState<string | null>(null);
  const [mentionActive, setMentionActive] = useState(0);
  const token = mentions ? findMentionToken(draft, caret) : null;
  const tokenKey = token ? `${token.start}:${token.term}` : null;
  const mentionOpen = token !== null && closedToken !== tokenKey;
  const mentionSuggestions: MentionSuggestion[] =
    mentionOpen && !streaming ? suggestMentions(mentions!.entries ?? [], token.term, mentions!.bound) : [];
  useEffect(() => setMentionActive(0), [tokenKey]);
  const trackCaret = (el: HTMLTextAreaElement) => {
    if (draft.includes('@') || el.value.includes('@') || mentionOpen) setCaret(el.selectionStart ?? el.value.length);
  };
  const placeCaret = (at: number) =>
    requestAnimationFrame(() => {
      field.current?.focus();
      field.current?.setSelectionRange(at, at);
      setCaret(at);
    });
  const takeMention = (suggestion: MentionSuggestion) => {
    if (!mentions || !token) return;
    const next = applyMention(draft, token, '');
    onDraftChange(next.text);
    mentions.onChipsChange(
      addChip(mentions.chips, { kind: suggestion.kind, token: suggestion.token, path: suggestion.path }),
    );
    placeCaret(next.caret);
  };
  const chipViews =
    mentions && (mentions.chips.length > 0 || draft.includes('@'))
      ? addChipsFromText(mentions.chips, draft).map((chip) => mentionChipStatus(chip, mentions.entries))
      : [];

  const blocked = composerSubmitBlocked(props);
  const hint = composerSubmitHint({ ...props, hasContext: props.hasContext ?? false });
  const suggestions = slashOpen(draft, dismissed) ? slashSuggestions(draft) : [];
  const noModel = composerSubmitBlocked({ ...props, streaming: false, draft: 'x' });
  const placeholder = draft === '' && !focused && !streaming && noModel ? hint : COMPOSER_PLACEHOLDER;
  const keyText = behavior === 'send' ? 'Enter' : '⌘/Ctrl+Enter';

  const take = (name: string) => {
    const next = `/${name} `;
    onDraftChange(next);
    requestAnimationFrame(() => {
      field.current?.focus();
      field.current?.setSelectionRange(next.length, next.length);
    });
  };

  const onKeyDownCapture = (event: React.KeyboardEvent<HTMLTextAreaElement>) => {
    if (!mentionOpen || event.nativeEvent.isComposing || event.nativeEvent.keyCode === 229) return;
    const outcome = mentionKeys(
      { open: true, count: mentionSuggestions.length, active: mentionActive },
      event.key,
      event.key === 'Enter' && event.shiftKey,
    );
    if (!outcome.handled) return;
    event.preventDefault();
    event.stopPropagation();
    setMentionActive(outcome.active);
    if (outcome.close) setClosedToken(tokenKey);
    else if (outcome.accept) {
      const chosen = mentionSuggestions[outcome.active];
      if (chosen) takeMention(chosen);
    }
  };

  const onKeyDown = (event: React.KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.defaultPrevented) return;
    const native = event.nativeEvent;
    if (suggestions.length > 0 && !native.isComposing && native.keyCode !== 229) {
      const current = suggestions[Math.min(active, suggestions.length - 1)]!;
      if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        event.preventDefault();
        const step = event.key === 'ArrowDown' ? 1 : -1;
        setActive((i) => (i + step + suggestions.length) % suggestions.length);
        return;
      }
      if (event.key === 'Escape') {
        event.preventDefault();
        setDismissed(draft);
        return;
      }
      if (event.key === 'Tab') {
        event.preventDefault();
        take(current.name);
        return;
      }
      if (
        event.key === 'Enter' &&
        !event.shiftKey &&
        !event.metaKey &&
        !event.ctrlKey &&
        draft.toLowerCase() !== `/${current.name}`
      ) {
        event.preventDefault();
        take(current.name);
        return;
      }
    }
    const action = enterAction(native, behavior);
    if (action !== 'submit') return;
    event.preventDefault();
    if (streaming ? draft.trim() !== '' : !blocked) onSubmit();
  };

  const submitButton = streaming ? (
    <>
      {draft.trim() !== '' ? (
        <Button
          variant="secondary"
          size="sm"
          aria-label="Уточнить текущий ход"
          title={`Отправить уточнение в текущий ход — агент учтёт его, не останавливаясь (${keyText})`}
          onClick={onSubmit}
        >
          Уточнить
        </Button>
      ) : null}
      <Button
        variant="danger"
        size="sm"
        title="Остановить выполнение (Esc)"
        aria-keyshortcuts="Escape"
        onClick={onStop}
      >
        Остановить
        <Kbd>Esc</Kbd>
      </Button>
    </>
  ) : (
    <Button
      variant="primary"
      size="sm"
      disabled={blocked}
      aria-label={blocked ? hint : undefined}
      title={behavior === 'send' ? 'Отправить (Enter)' : 'Отправить (⌘/Ctrl+Enter)'}
      onClick={onSubmit}
    >
      Отправить
    </Button>
  );

  return (
    <ComposerCapsule
      idle={draft === '' && !focused}
      above={
        <>
          {props.above}
          <MentionChips
            chips={chipViews}
            {...(mentions?.preview ? { preview: mentions.preview } : {})}
            onRemove={(chip) => {
              if (!mentions) return;
              mentions.onChipsChange(removeChip(mentions.chips, chip));
              onDraftChange(removeChipToken(draft, chip));
            }}
          />
        </>
      }
      capsuleProps={{ 'data-enter-behavior': behavior }}
      field={
        <div className="composer-field-wrap">
          {mentionOpen ? (
            <MentionPopup
              suggestions={mentionSuggestions}
              term={token.term}
              active={mentionActive}
              streaming={streaming}
              onHover={setMentionActive}
              onTake={takeMention}
            />
          ) : null}
          {suggestions.length > 0 ? (
            <div className="composer-slash" role="listbox" id={listId} aria-label="Команды">
              {suggestions.map((command, i) => (
                <div
                  key={command.name}
                  role="option"
                  aria-selected={i === active}
                  className="composer-slash-option"
                  onMouseEnter={() => setActive(i)}
                  onMouseDown={(event) => {
                    event.preventDefault();
                    take(command.name);
                  }}
                >
                  <span className="composer-slash-usage">{command.usage}</span>
                  <span className="composer-slash-description">{command.description}</span>
                </div>
              ))}
            </div>
          ) : null}
          <textarea
            ref={field}
            className="composer-field"
            rows={1}
            value={draft}
            placeholder={placeholder}
            title={ENTER_TITLES[behavior]}
            aria-label="Задача для агента"
            aria-controls={suggestions.length > 0 ? listId : undefined}
            aria-expanded={suggestions.length > 0}
            onChange={(event) => {
              onDraftChange(event.target.value);
              trackCaret(event.target);
            }}
            onKeyUp={(event) => trackCaret(event.currentTarget)}
            onClick={(event) => trackCaret(event.currentTarget)}
            onSelect={(event) => trackCaret(event.currentTarget)}
            onKeyDownCapture={onKeyDownCapture}
            onFocus={() => setFocused(true)}
            onBlur={() => setFocused(false)}
            onKeyDown={onKeyDown}
          />
        </div>
      }
      toolbar={props.toolbar}
      right={props.right}
      submit={submitButton}
    />
  );
}
