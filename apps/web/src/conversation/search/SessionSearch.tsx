// The session search dialog: every saved session of every workspace, searched in memory and opened in its
// own workspace. Keys are taken on the window while it is open; Escape belongs to the topmost modal only.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { Icon, Kbd } from '@quor/ui';
import { useActions, useSettings } from '../../shell/app-state/contexts';
import type { SearchDoc } from '../../shell/app-state/types';
import { focusBeforeOverlay } from '../../shell/panels/focusables';
import { useModalKeys } from '../../shell/panels/useModalKeys';
import { isComposing, isMacFamily } from '../../shell/shortcuts/keys';
import { relativeTime } from '../../shell/task-tree/taskLists';
import { SEARCH_DEBOUNCE_MS, searchSessionDocs, searchSnippet, type SearchHit } from './search';
import './search.css';

export const SEARCH_RESULTS_ID = 'quor-session-search-results';
export const searchOptionId = (sessionId: string) => `quor-session-search-${sessionId}`;

function HitSnippet({ text, query }: { text: string; query: string }) {
  const { snippet, start, length } = searchSnippet(text, query);
  if (start < 0) return <span className="session-search__snippet">{snippet}</span>;
  return (
    <span className="session-search__snippet">
      {snippet.slice(0, start)}
      <mark className="session-search-mark">{snippet.slice(start, start + length)}</mark>
      {snippet.slice(start + length)}
    </span>
  );
}

export default function SessionSearch({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { workspaces } = useSettings();
  const { searchDocs, openSearchHit } = useActions();
  const [typed, setTyped] = useState('');
  const [applied, setApplied] = useState('');
  const [active, setActive] = useState(0);
  const [docs, setDocs] = useState<SearchDoc[]>([]);
  const panelRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  // The documents are built once per opening.
  useEffect(() => {
    if (!open) return;
    setTyped('');
    setApplied('');
    setActive(0);
    setDocs(searchDocs());
  }, [open, searchDocs]);

  useEffect(() => {
    if (!open || typed === applied) return undefined;
    const timer = setTimeout(() => setApplied(typed), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [open, typed, applied]);

  useEffect(() => setActive(0), [applied]);

  const hits = useMemo(() => (applied.trim() === '' ? [] : searchSessionDocs(applied, docs)), [applied, docs]);
  const byId = useMemo(() => new Map(docs.map((d) => [d.sessionId, d])), [docs]);
  const names = useMemo(() => new Map(workspaces.map((w) => [w.id, w.name])), [workspaces]);

  const state = useRef({ hits, active, typed, applied, docs });
  state.current = { hits, active, typed, applied, docs };

  const openHit = useCallback(
    (hit: SearchHit | undefined) => {
      if (!hit) return;
      openSearchHit({ workspaceId: hit.workspaceId, sessionId: hit.sessionId });
      onCloseRef.current();
    },
    [openSearchHit],
  );

  // The search mounts lazily behind the frame's gate: the opener may be the element the gate took the focus from.
  useModalKeys(
    open,
    panelRef,
    inputRef,
    (event) => {
      const now = state.current;
      switch (event.key) {
        case 'ArrowDown':
        case 'ArrowUp': {
          if (now.hits.length === 0) return;
          event.preventDefault();
          const step = event.key === 'ArrowDown' ? 1 : -1;
          setActive((i) => (i + step + now.hits.length) % now.hits.length);
          return;
        }
        case 'Enter': {
          if (isComposing(event)) return;
          event.preventDefault();
          // Still inside the debounce: search what was typed, not the stale query.
          if (now.typed !== now.applied) openHit(searchSessionDocs(now.typed, now.docs, 1)[0]);
          else openHit(now.hits[now.active]);
          return;
        }
        case 'Escape':
          if (event.defaultPrevented) return;
          event.preventDefault();
          onCloseRef.current();
          return;
        default:
      }
    },
    { opener: focusBeforeOverlay },
  );

  const activeHit = hits[active];
  useEffect(() => {
    if (!activeHit) return;
    const row = document.getElementById(searchOptionId(activeHit.sessionId));
    if (row && typeof row.scrollIntoView === 'function') row.scrollIntoView({ block: 'nearest' });
  }, [activeHit]);

  if (!open || typeof document === 'undefined') return null;
  const now = Date.now();

  return createPortal(
    <div
      className="quor-overlay session-search-overlay"
      role="presentation"
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        ref={panelRef}
        className="session-search quor-dialog"
        role="dialog"
        aria-modal="true"
        aria-label="Поиск по задачам"
      >
        <div className="session-search__field">
          <Icon name="search" size={18} />
          <input
            ref={inputRef}
            className="session-search__input"
            role="combobox"
            aria-label="Поиск по задачам"
            aria-controls={SEARCH_RESULTS_ID}
            aria-expanded={hits.length > 0}
            aria-autocomplete="list"
            aria-activedescendant={activeHit ? searchOptionId(activeHit.sessionId) : undefined}
            placeholder="Поиск по задачам"
            autoComplete="off"
            spellCheck={false}
            value={typed}
            onChange={(event) => setTyped(event.target.value)}
          />
          <Kbd>Esc</Kbd>
        </div>
        <div id={SEARCH_RESULTS_ID} className="session-search__results" role="listbox" aria-label="Задачи">
          {applied.trim() === '' ? (
            <div className="session-search__empty">Введите запрос — поиск идёт по тексту всех задач</div>
          ) : hits.length === 0 ? (
            <div className="session-search__empty">Ничего не найдено</div>
          ) : (
            <div role="group" aria-label="Задачи">
              <div className="session-search__caption" aria-hidden="true">
                Задачи
              </div>
              {hits.map((hit, index) => (
                <div
                  key={hit.sessionId}
                  id={searchOptionId(hit.sessionId)}
                  role="option"
                  aria-selected={index === active}
                  className="session-search__row"
                  onMouseMove={() => setActive(index)}
                  onClick={() => openHit(hit)}
                >
                  <Icon name="inbox" size={16} />
                  <span className="session-search__main">
                    <span className="session-search__title" title={hit.title}>
                      {hit.title}
                    </span>
                    <HitSnippet text={byId.get(hit.sessionId)?.text ?? ''} query={applied} />
                  </span>
                  <span className="session-search__meta">
                    {names.get(hit.workspaceId) ? <span>{names.get(hit.workspaceId)}</span> : null}
                    <span>{relativeTime(hit.updatedAt, now)}</span>
                  </span>
                </div>
              ))}
            </div>
          )}
        </div>
        <div className="session-search__footer" aria-hidden="true">
          <span>↑↓ выбрать</span>
          <span>↵ открыть</span>
          <span>Esc закрыть</span>
          <span className="session-search__spacer" />
          <span>Поиск по задачам</span>
          <Kbd>
            {isMacFamily({ platform: typeof navigator === 'undefined' ? '' : navigator.platform })
              ? '⌘⇧F'
              : 'Ctrl+Shift+F'}
          </Kbd>
        </div>
      </div>
    </div>,
    document.body,
  );
}
