// The command palette: a modal list of the workspace's actions, filtered by the typed query and driven by
// the keyboard. Its keys are taken on the window in the capture phase, before any shortcut.
import { Fragment, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { DIALOG_EXIT_MS, Kbd, prefersReducedMotion } from '@quor/ui';
import { useModalKeys } from '../panels/useModalKeys';
import { isComposing } from './keys';
import { commandGroup, filterCommands, paletteHint, stepIndex, type PaletteCommand } from './paletteCommands';
import { PaletteIcon, paletteIconName } from './paletteIcons';
import './paletteStyles';

export interface CommandPaletteProps {
  open: boolean;
  /** Called once the closing animation has ended. */
  onClose: () => void;
  commands: PaletteCommand[];
}

type Phase = 'closed' | 'open' | 'closing';

export const RESULTS_ID = 'quor-command-results';
const rowId = (id: string) => `quor-command-${id}`;

export function CommandPalette({ open, onClose, commands }: CommandPaletteProps) {
  const [phase, setPhase] = useState<Phase>(open ? 'open' : 'closed');
  const [query, setQuery] = useState('');
  const [active, setActive] = useState(0);
  const panelRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const phaseRef = useRef(phase);
  phaseRef.current = phase;
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const matches = useMemo(() => filterCommands(commands, query), [commands, query]);
  const matchesRef = useRef(matches);
  matchesRef.current = matches;
  const activeRef = useRef(active);
  activeRef.current = active;

  const beginClose = useCallback(() => {
    if (phaseRef.current !== 'open') return;
    phaseRef.current = 'closing';
    setPhase('closing');
    const finish = () => {
      closeTimer.current = null;
      phaseRef.current = 'closed';
      setPhase('closed');
      onCloseRef.current();
    };
    if (prefersReducedMotion()) finish();
    else closeTimer.current = setTimeout(finish, DIALOG_EXIT_MS);
  }, []);

  const run = useCallback(
    (command: PaletteCommand | undefined) => {
      if (!command || phaseRef.current !== 'open') return;
      command.run();
      beginClose();
    },
    [beginClose],
  );

  useEffect(() => {
    if (open) {
      if (closeTimer.current !== null) clearTimeout(closeTimer.current);
      closeTimer.current = null;
      setQuery('');
      setActive(0);
      phaseRef.current = 'open';
      setPhase('open');
      return;
    }
    beginClose();
  }, [open, beginClose]);

  useEffect(
    () => () => {
      if (closeTimer.current !== null) clearTimeout(closeTimer.current);
    },
    [],
  );

  // While open: the top of the modal stack, the frame silenced, the keys taken.
  useModalKeys(phase === 'open', panelRef, inputRef, (event) => {
    switch (event.key) {
      case 'ArrowDown':
      case 'ArrowUp':
        event.preventDefault();
        setActive((i) => stepIndex(i, matchesRef.current.length, event.key === 'ArrowDown' ? 1 : -1));
        return;
      case 'Enter':
        if (isComposing(event)) return;
        event.preventDefault();
        if (!event.repeat) run(matchesRef.current[activeRef.current]);
        return;
      case 'Escape':
        if (event.defaultPrevented) return;
        event.preventDefault();
        event.stopImmediatePropagation();
        beginClose();
        return;
      default:
    }
  });

  const activeCommand = matches[active];
  useEffect(() => {
    if (phase !== 'open' || !activeCommand) return;
    const row = document.getElementById(rowId(activeCommand.id));
    if (row && typeof row.scrollIntoView === 'function') row.scrollIntoView({ block: 'nearest' });
  }, [phase, activeCommand]);

  if (phase === 'closed' || typeof document === 'undefined') return null;

  const groups: { name: string; items: { command: PaletteCommand; index: number }[] }[] = [];
  matches.forEach((command, index) => {
    const name = commandGroup(command);
    const last = groups[groups.length - 1];
    if (last && last.name === name) last.items.push({ command, index });
    else groups.push({ name, items: [{ command, index }] });
  });

  return createPortal(
    <div
      className="quor-overlay command-palette-overlay"
      data-state={phase}
      role="presentation"
      onClick={(event) => {
        if (event.target === event.currentTarget) beginClose();
      }}
    >
      <div ref={panelRef} className="command-palette quor-dialog" role="dialog" aria-label="Команды" aria-modal="true">
        <div className="command-palette__search">
          <PaletteIcon name="search" />
          <input
            ref={inputRef}
            className="command-palette__input"
            role="combobox"
            aria-label="Поиск команд"
            aria-controls={RESULTS_ID}
            aria-expanded="true"
            aria-autocomplete="list"
            aria-activedescendant={activeCommand ? rowId(activeCommand.id) : undefined}
            placeholder="Команда или действие"
            autoComplete="off"
            spellCheck={false}
            value={query}
            onChange={(event) => {
              setQuery(event.target.value);
              setActive(0);
            }}
          />
          <Kbd>Esc</Kbd>
        </div>
        <div id={RESULTS_ID} className="command-palette__results" role="listbox" aria-label="Команды">
          {matches.length === 0 ? <div className="command-palette__empty">Нет совпадений</div> : null}
          {groups.map((group) => (
            <div key={group.name} className="command-palette__group" role="group" aria-label={group.name}>
              <div className="command-palette__caption" aria-hidden="true">
                {group.name}
              </div>
              {group.items.map(({ command, index }) => (
                <Fragment key={command.id}>
                  <div
                    id={rowId(command.id)}
                    role="option"
                    aria-selected={index === active}
                    className="command-palette__row"
                    onMouseMove={() => {
                      if (activeRef.current !== index) setActive(index);
                    }}
                    onClick={() => run(command)}
                  >
                    <span className="command-palette__row-icon">
                      <PaletteIcon name={paletteIconName(command.id)} />
                    </span>
                    <span className="command-palette__row-label">{command.label}</span>
                    {command.hint ? <Kbd>{paletteHint(command.hint)}</Kbd> : null}
                    {index === active ? <Kbd>↵</Kbd> : null}
                  </div>
                </Fragment>
              ))}
            </div>
          ))}
        </div>
        <div className="command-palette__footer" aria-hidden="true">
          <span>
            <Kbd>↑↓</Kbd> выбрать
          </span>
          <span>
            <Kbd>↵</Kbd> открыть
          </span>
          <span>
            <Kbd>Esc</Kbd> закрыть
          </span>
        </div>
      </div>
    </div>,
    document.body,
  );
}
