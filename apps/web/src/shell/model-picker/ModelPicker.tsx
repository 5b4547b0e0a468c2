// A searchable, grouped list of models with favourites, as a pop-over under its trigger or as a modal sheet.
import {
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ButtonHTMLAttributes,
  type KeyboardEvent,
  type ReactNode,
  type RefObject,
} from 'react';
import { createPortal } from 'react-dom';
import { EXIT_FRAME_SLACK_MS, MOTION_MS, useReducedMotion } from '@quor/ui';
import { focusBeforeOverlay } from '../panels/focusables';
import { useModalKeys } from '../panels/useModalKeys';
import { readFavorites, toggleFavorite } from './favorites';
import { ControlIcon } from './icons';
import {
  PICKER_TABS,
  cacheColumn,
  countLine,
  detailLine,
  filterItems,
  formatContext,
  groupItems,
  itemTag,
  itemTooltip,
  priceColumn,
  vendorMark,
  type ModelPickerItem,
  type PickerTab,
} from './modelItems';
import { placeColumnList } from './placement';
import './pickerStyles';

export const PICKER_CLOSE_MS = MOTION_MS.fast + EXIT_FRAME_SLACK_MS;

/** Whether a picker's list or pop-over is still mounted: it stays for its closing animation. */
export function useMountedForExit(open: boolean): boolean {
  const reduced = useReducedMotion();
  const [mounted, setMounted] = useState(open);
  useEffect(() => {
    if (open) {
      setMounted(true);
      return undefined;
    }
    const timer = setTimeout(() => setMounted(false), reduced ? 0 : PICKER_CLOSE_MS);
    return () => clearTimeout(timer);
  }, [open, reduced]);
  return mounted;
}
const COMPACT_ROWS = 6;

export interface TriggerRenderProps {
  buttonProps: ButtonHTMLAttributes<HTMLButtonElement> & { ref: (el: HTMLButtonElement | null) => void };
  label: string;
  selected: ModelPickerItem | null;
  missing: boolean;
  open: boolean;
}

export interface ModelPickerProps {
  items: readonly ModelPickerItem[];
  value: string;
  onSelect: (value: string) => void;
  placeholder?: string;
  ariaLabel?: string;
  listLabel?: string;
  renderTrigger?: (props: TriggerRenderProps) => ReactNode;
  rootClassName?: string;
  popoverClassName?: string;
  variant?: 'popover' | 'sheet';
  mount?: 'column' | 'viewport';
  width?: number;
  missingLabel?: string;
  emptyLabel?: string;
  emptyAction?: { label: string; onClick: () => void; description?: string };
  notice?: ReactNode;
  busy?: boolean;
  refresh?: { content: ReactNode; onRefresh: () => void; disabled?: boolean };
  disabled?: boolean;
  initialOpen?: boolean;
  clearLabel?: string;
  onClear?: () => void;
}

type Row = { kind: 'clear' } | { kind: 'item'; item: ModelPickerItem };

export function ModelPicker(props: ModelPickerProps) {
  const {
    items,
    value,
    onSelect,
    placeholder = 'Выбрать модель',
    ariaLabel = 'Модель',
    listLabel = 'Модели',
    variant = 'popover',
    mount = 'column',
    width = 344,
    emptyLabel = 'Модели не найдены',
  } = props;
  const [open, setOpen] = useState(props.initialOpen === true && !props.disabled);
  const shown = useMountedForExit(open);
  const [query, setQuery] = useState('');
  const [tab, setTab] = useState<PickerTab>('all');
  const [favorites, setFavorites] = useState<Set<string>>(readFavorites);
  const [highlight, setHighlight] = useState(-1);
  const trigger = useRef<HTMLButtonElement | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const listId = `quor-model-list-${useId()}`;
  const clearable = props.clearLabel !== undefined && props.onClear !== undefined;

  const selected = items.find((i) => i.value === value) ?? null;
  const missing = value !== '' && selected === null;
  const shownLabel = selected ? selected.label : missing ? (props.missingLabel ?? value) : placeholder;

  const filtered = useMemo(
    () => filterItems(items, query, variant === 'sheet' ? tab : 'all', favorites),
    [items, query, tab, variant, favorites],
  );
  const groups = useMemo(() => groupItems(filtered), [filtered]);
  const rows = useMemo<Row[]>(() => {
    const list: Row[] = clearable ? [{ kind: 'clear' }] : [];
    for (const group of groups) for (const item of group.items) list.push({ kind: 'item', item });
    return list;
  }, [groups, clearable]);
  const narrowed = query.trim() !== '' || (variant === 'sheet' && tab !== 'all');
  const nothingLeft = filtered.length === 0 && narrowed;

  const openPicker = useCallback(() => {
    if (props.disabled) return;
    setFavorites(readFavorites());
    setQuery('');
    setTab((t) => (t === 'favorites' && readFavorites().size === 0 ? 'all' : t));
    setOpen(true);
  }, [props.disabled]);

  // Opening highlights the current value (the clear row for an empty value), else the first option.
  // Only on opening: later list changes keep the user's highlight, so the list is read through a ref.
  const listNow = useRef({ rows, value });
  listNow.current = { rows, value };
  useEffect(() => {
    if (!open) return;
    const { rows: shownRows, value: current } = listNow.current;
    const at = shownRows.findIndex((r) => (r.kind === 'item' ? r.item.value === current : current === ''));
    setHighlight(at >= 0 ? at : shownRows.length > 0 ? 0 : -1);
    requestAnimationFrame(() => search.current?.focus());
  }, [open]);

  const close = useCallback((refocus = true) => {
    setOpen(false);
    if (refocus) trigger.current?.focus();
  }, []);

  // A press outside the picker and its list closes it.
  useEffect(() => {
    if (!open || variant === 'sheet') return undefined;
    const onPointer = (event: PointerEvent) => {
      const node = event.target instanceof Node ? event.target : null;
      if (node && (root.current?.contains(node) || panel.current?.contains(node))) return;
      setOpen(false);
    };
    document.addEventListener('pointerdown', onPointer, true);
    return () => document.removeEventListener('pointerdown', onPointer, true);
  }, [open, variant]);

  const choose = (row: Row | undefined) => {
    if (!row) return;
    if (row.kind === 'clear') {
      props.onClear?.();
      close();
      return;
    }
    if (row.item.unavailable) return;
    close();
    onSelect(row.item.value);
  };

  const onQuery = (text: string) => {
    setQuery(text);
    const after = clearable ? 1 : 0;
    const left = filterItems(items, text, variant === 'sheet' ? tab : 'all', favorites).length;
    setHighlight(left > 0 ? after : text.trim() === '' && clearable ? 0 : -1);
  };

  const onTab = (next: PickerTab) => {
    setTab(next);
    const left = filterItems(items, query, next, favorites).length;
    setHighlight(left > 0 ? (clearable ? 1 : 0) : -1);
  };

  const onListKey = (event: KeyboardEvent) => {
    const last = rows.length - 1;
    const none = nothingLeft || rows.length === 0;
    switch (event.key) {
      case 'ArrowDown':
        event.preventDefault();
        if (!none) setHighlight((h) => Math.min(last, h + 1));
        break;
      case 'ArrowUp':
        event.preventDefault();
        if (!none) setHighlight((h) => Math.max(0, h - 1));
        break;
      case 'Home':
        event.preventDefault();
        if (!none) setHighlight(0);
        break;
      case 'End':
        event.preventDefault();
        if (!none) setHighlight(last);
        break;
      case 'Enter':
        event.preventDefault();
        if (!none && highlight >= 0) choose(rows[highlight]);
        break;
      case 'Escape':
        event.preventDefault();
        event.stopPropagation();
        close();
        break;
      case 'Tab':
        if (variant === 'popover') close(false);
        break;
      default:
        break;
    }
  };

  // The highlighted row is kept in view.
  useEffect(() => {
    if (!open || highlight < 0) return;
    const el = panel.current?.querySelector<HTMLElement>(`[data-row="${highlight}"]`);
    el?.scrollIntoView?.({ block: 'nearest' });
  }, [open, highlight]);

  const onStar = (item: ModelPickerItem) => setFavorites((f) => toggleFavorite(f, item.value));

  const buttonProps: TriggerRenderProps['buttonProps'] = {
    ref: (el) => {
      trigger.current = el;
    },
    type: 'button',
    'aria-haspopup': 'listbox',
    'aria-expanded': open,
    'aria-label': ariaLabel,
    title: selected ? [selected.label, selected.raw].join(' · ') : shownLabel,
    disabled: props.disabled,
    onClick: () => (open ? close() : openPicker()),
    onKeyDown: (event) => {
      if ((event.key === 'ArrowDown' || event.key === 'ArrowUp') && !open) {
        event.preventDefault();
        openPicker();
      }
    },
  };

  const listBusy = props.busy === true || (items.length === 0 && props.notice !== undefined && props.notice !== null);
  const emptyText =
    variant === 'sheet' && tab === 'favorites' && items.length > 0 && query.trim() === ''
      ? 'Нет избранных моделей — отметьте звёздочкой нужные модели'
      : emptyLabel;
  const count = countLine(filtered.length, items.length);

  const list = (
    <div
      id={listId}
      role="listbox"
      aria-label={listLabel}
      aria-busy={listBusy || undefined}
      className={`quor-model-list${filtered.length <= COMPACT_ROWS ? ' is-compact' : ''}`}
      aria-activedescendant={highlight >= 0 ? `${listId}-row-${highlight}` : undefined}
    >
      {rows.length === 0 || filtered.length === 0 ? (
        <div className="quor-model-list__empty">
          {clearable && !narrowed ? (
            <ClearRow
              listId={listId}
              index={0}
              active={highlight === 0}
              label={props.clearLabel!}
              onChoose={() => choose({ kind: 'clear' })}
            />
          ) : null}
          <p>{emptyText}</p>
          {props.emptyAction && items.length === 0 ? (
            <button
              type="button"
              className="quor-btn quor-btn--secondary quor-btn--sm quor-motion quor-press"
              title={props.emptyAction.description}
              onClick={() => {
                // The action leads elsewhere (the providers' settings): the sheet must not stay over it.
                close(false);
                props.emptyAction?.onClick();
              }}
            >
              {props.emptyAction.label}
            </button>
          ) : null}
        </div>
      ) : (
        <ListBody
          listId={listId}
          rows={rows}
          groups={groups}
          variant={variant}
          value={value}
          highlight={highlight}
          favorites={favorites}
          clearLabel={props.clearLabel}
          onHover={setHighlight}
          onChoose={(i) => choose(rows[i])}
          onStar={onStar}
        />
      )}
    </div>
  );

  const searchInput = (placeholder: string, autofocus: boolean) => (
    <input
      ref={search}
      data-autofocus={autofocus ? '' : undefined}
      onKeyDown={onListKey}
      className="quor-input quor-motion"
      type="search"
      value={query}
      placeholder={placeholder}
      aria-label={`Поиск модели: ${listLabel}`}
      aria-controls={listId}
      onChange={(e) => onQuery(e.target.value)}
    />
  );
  const notice = props.notice ? <div className="quor-model-picker__notice">{props.notice}</div> : null;

  const refresh = props.refresh ? (
    <button
      type="button"
      className="quor-model-picker__refresh quor-motion quor-press"
      disabled={props.refresh.disabled}
      onClick={props.refresh.onRefresh}
    >
      <ControlIcon name="refresh" size={14} />
      {props.refresh.content}
    </button>
  ) : null;

  const triggerNode = props.renderTrigger ? (
    props.renderTrigger({ buttonProps, label: shownLabel, selected, missing, open })
  ) : (
    <button {...buttonProps} className="quor-model-picker__trigger quor-motion quor-press">
      <span className="quor-model-picker__label">{shownLabel}</span>
      <ControlIcon name="chevron" size={14} />
    </button>
  );

  return (
    <div ref={root} className={`quor-model-picker${props.rootClassName ? ` ${props.rootClassName}` : ''}`}>
      {triggerNode}
      {shown && variant === 'sheet' ? (
        <Sheet open={open} width={width} onClose={() => close()} panelRef={panel}>
          <header className="quor-model-sheet__head">
            <div>
              <h2 className="quor-model-sheet__title">Каталог моделей</h2>
              <p className="quor-model-sheet__sub">Тарификация за 1M токенов: кэш-ввод · вход / выход.</p>
            </div>
            <button
              type="button"
              className="quor-icon-btn quor-motion quor-press"
              aria-label="Закрыть каталог моделей"
              title="Закрыть (Esc)"
              onClick={() => close()}
            >
              ✕
            </button>
          </header>
          <div className="quor-model-sheet__tools">
            {searchInput('Поиск модели или провайдера…', true)}
            <div role="tablist" aria-label="Фильтр моделей" className="quor-segmented quor-segmented--sm">
              {PICKER_TABS.map((t) => (
                <button
                  key={t.value}
                  type="button"
                  role="tab"
                  aria-selected={tab === t.value}
                  className={`quor-segmented__option quor-motion quor-press${tab === t.value ? ' is-active' : ''}`}
                  onClick={() => onTab(t.value)}
                >
                  {t.label}
                </button>
              ))}
            </div>
          </div>
          <div className="quor-model-sheet__meta">
            <span>{count}</span>
            {refresh}
          </div>
          {notice}
          <div className="quor-model-sheet__scroll">{list}</div>
        </Sheet>
      ) : null}
      {shown && variant === 'popover' ? (
        <PopoverPanel
          open={open}
          mount={mount}
          width={width}
          trigger={trigger}
          panelRef={panel}
          className={props.popoverClassName}
        >
          <div>
            {searchInput('Поиск модели…', false)}
            <div className="quor-model-sheet__meta">
              <span>{count}</span>
            </div>
            {notice}
            {list}
            {refresh}
          </div>
        </PopoverPanel>
      ) : null}
    </div>
  );
}

function ClearRow({
  listId,
  index,
  active,
  label,
  onChoose,
}: {
  listId: string;
  index: number;
  active: boolean;
  label: string;
  onChoose: () => void;
}) {
  return (
    <div
      id={`${listId}-row-${index}`}
      data-row={index}
      role="option"
      aria-selected={active}
      className={`quor-model-row quor-model-row--clear${active ? ' is-active' : ''}`}
      onMouseDown={(e) => e.preventDefault()}
      onClick={onChoose}
    >
      <span className="quor-model-row__label">{label}</span>
      <span className="quor-model-row__detail">сброс</span>
    </div>
  );
}

interface ListBodyProps {
  listId: string;
  rows: Row[];
  groups: { name: string; items: ModelPickerItem[] }[];
  variant: 'popover' | 'sheet';
  value: string;
  highlight: number;
  favorites: ReadonlySet<string>;
  clearLabel?: string;
  onHover: (index: number) => void;
  onChoose: (index: number) => void;
  onStar: (item: ModelPickerItem) => void;
}

function ListBody({
  listId,
  rows,
  groups,
  variant,
  value,
  highlight,
  favorites,
  clearLabel,
  onHover,
  onChoose,
  onStar,
}: ListBodyProps) {
  const shownItems = groups.flatMap((g) => g.items);
  const columns = {
    context: shownItems.some((i) => formatContext(i.contextWindow) !== ''),
    cache: shownItems.some((i) => cacheColumn(i) !== null),
    price: shownItems.some((i) => priceColumn(i) !== ''),
  };
  let index = rows[0]?.kind === 'clear' ? 1 : 0;
  return (
    <>
      {rows[0]?.kind === 'clear' ? (
        <ClearRow
          listId={listId}
          index={0}
          active={highlight === 0}
          label={clearLabel ?? ''}
          onChoose={() => onChoose(0)}
        />
      ) : null}
      {groups.map((group) => (
        <div key={group.name} role="group" aria-label={group.name} className="quor-model-group">
          <div className="quor-model-group__head" aria-hidden="true">
            <span>{group.name}</span>
            <span>{group.items.length}</span>
          </div>
          {group.items.map((item) => {
            const at = index;
            index += 1;
            return variant === 'sheet' ? (
              <SheetRow
                key={item.value}
                id={`${listId}-row-${at}`}
                index={at}
                item={item}
                active={highlight === at}
                current={item.value === value}
                favorite={favorites.has(item.value)}
                columns={columns}
                onHover={() => onHover(at)}
                onChoose={() => onChoose(at)}
                onStar={() => onStar(item)}
              />
            ) : (
              <PopoverRow
                key={item.value}
                id={`${listId}-row-${at}`}
                index={at}
                item={item}
                active={highlight === at}
                current={item.value === value}
                onHover={() => onHover(at)}
                onChoose={() => onChoose(at)}
              />
            );
          })}
        </div>
      ))}
    </>
  );
}

const MARK_TEXT: Record<string, string> = {
  anthropic: 'A',
  openai: 'O',
  google: 'G',
  deepseek: 'D',
  qwen: 'Q',
  generic: '•',
};

interface RowProps {
  id: string;
  index: number;
  item: ModelPickerItem;
  active: boolean;
  current: boolean;
  onHover: () => void;
  onChoose: () => void;
}

/** A model's option in either list: its place, highlight and state, and the mouse that keeps the search focused. */
function OptionRow({ row, modifier, children }: { row: RowProps; modifier?: string; children: ReactNode }) {
  const { item } = row;
  return (
    <div
      id={row.id}
      data-row={row.index}
      role="option"
      aria-selected={row.active}
      aria-disabled={item.unavailable ? true : undefined}
      title={itemTooltip(item)}
      className={`quor-model-row${modifier ? ` ${modifier}` : ''}${row.active ? ' is-active' : ''}${row.current ? ' is-current' : ''}${item.unavailable ? ' is-unavailable' : ''}`}
      onMouseDown={(e) => e.preventDefault()}
      onMouseMove={row.onHover}
      onClick={row.onChoose}
    >
      {children}
    </div>
  );
}

function SheetRow({
  favorite,
  columns,
  onStar,
  ...row
}: RowProps & {
  favorite: boolean;
  columns: { context: boolean; cache: boolean; price: boolean };
  onStar: () => void;
}) {
  const { item } = row;
  const tag = itemTag(item);
  const cache = cacheColumn(item);
  const mark = vendorMark(item.vendor);
  return (
    <OptionRow row={row} modifier="quor-model-row--sheet">
      <span className={`quor-model-row__mark is-${mark}`} aria-hidden="true">
        {MARK_TEXT[mark]}
      </span>
      <span className="quor-model-row__main">
        <span className="quor-model-row__label">
          {item.label}
          {tag ? <span className={`quor-model-row__tag${tag.accented ? ' is-accent' : ''}`}>{tag.text}</span> : null}
        </span>
        {item.unavailable ? <span className="quor-model-row__reason">{item.unavailable}</span> : null}
      </span>
      {columns.context ? <span className="quor-model-row__col">{formatContext(item.contextWindow)}</span> : null}
      {columns.cache ? (
        <span className="quor-model-row__col" title={cache?.title}>
          {cache?.text ?? ''}
        </span>
      ) : null}
      {columns.price ? <span className="quor-model-row__col quor-model-row__price">{priceColumn(item)}</span> : null}
      <button
        type="button"
        className={`quor-model-row__star quor-motion quor-press${favorite ? ' is-on' : ''}`}
        aria-label={favorite ? `Убрать ${item.label} из избранного` : `Добавить ${item.label} в избранное`}
        aria-pressed={favorite}
        title={favorite ? 'Убрать из избранного' : 'В избранное'}
        tabIndex={-1}
        onClick={(e) => {
          e.stopPropagation();
          onStar();
        }}
      >
        <ControlIcon name={favorite ? 'star-filled' : 'star'} size={14} />
      </button>
    </OptionRow>
  );
}

function PopoverRow(row: RowProps) {
  const { item } = row;
  const detail = detailLine(item);
  return (
    <OptionRow row={row}>
      <span className="quor-model-row__main">
        <span className="quor-model-row__label">
          {item.label}
          {item.cache ? <span className="quor-model-row__tag">кэш</span> : null}
        </span>
        {item.unavailable ? <span className="quor-model-row__reason">{item.unavailable}</span> : null}
        {detail ? <span className="quor-model-row__detail">{detail}</span> : null}
      </span>
      <span className="quor-model-row__raw">{item.raw}</span>
      {row.current ? (
        <span className="quor-model-row__check">
          <ControlIcon name="check" size={14} />
        </span>
      ) : null}
    </OptionRow>
  );
}

function Sheet({
  open,
  width,
  onClose,
  panelRef,
  children,
}: {
  open: boolean;
  width: number;
  onClose: () => void;
  panelRef: RefObject<HTMLDivElement>;
  children: ReactNode;
}) {
  // Escape is the panel's own; the frame under the sheet stays live.
  useModalKeys(open, panelRef, null, null, { opener: focusBeforeOverlay, restoreAfterCommit: true, silence: false });
  if (typeof document === 'undefined') return null;
  return createPortal(
    <div
      className="quor-model-sheet"
      data-state={open ? 'open' : 'closing'}
      onPointerDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={panelRef}
        className="quor-model-sheet__panel"
        role="dialog"
        aria-modal="true"
        aria-label="Каталог моделей"
        style={{ width: `min(calc(100vw - 24px), ${width}px)` }}
        onKeyDown={(e) => {
          if (e.key !== 'Escape' || e.defaultPrevented) return;
          e.preventDefault();
          e.stopPropagation();
          onClose();
        }}
      >
        {children}
      </div>
    </div>,
    document.body,
  );
}

function PopoverPanel({
  open,
  mount,
  width,
  trigger,
  panelRef,
  className,
  children,
}: {
  open: boolean;
  mount: 'column' | 'viewport';
  width: number;
  trigger: RefObject<HTMLButtonElement | null>;
  panelRef: RefObject<HTMLDivElement>;
  className?: string;
  children: ReactNode;
}) {
  const [place, setPlace] = useState<{
    side: 'below' | 'above';
    maxHeight: number;
    left: number;
    shift: number;
    top: number;
    bottom: number;
  }>({
    side: 'below',
    maxHeight: 360,
    left: 0,
    shift: 0,
    top: 0,
    bottom: 0,
  });
  useLayoutEffect(() => {
    const measure = () => {
      const t = trigger.current?.getBoundingClientRect();
      if (!t) return;
      const section = trigger.current?.closest('[data-settings-section], .quor-settings-section') as HTMLElement | null;
      const vv = typeof window !== 'undefined' ? window.visualViewport : null;
      const box = section?.getBoundingClientRect() ?? {
        top: vv?.offsetTop ?? 0,
        bottom: (vv?.offsetTop ?? 0) + (vv?.height ?? window.innerHeight),
        left: 0,
        right: window.innerWidth,
      };
      const needed = panelRef.current?.scrollHeight ?? 360;
      const p = placeColumnList(t, box, needed, width);
      setPlace({ ...p, left: t.left, top: t.bottom, bottom: t.top });
    };
    measure();
    window.addEventListener('resize', measure);
    window.addEventListener('scroll', measure, true);
    return () => {
      window.removeEventListener('resize', measure);
      window.removeEventListener('scroll', measure, true);
    };
  }, [trigger, panelRef, width]);

  const style =
    mount === 'viewport'
      ? {
          position: 'fixed' as const,
          left: place.left,
          width,
          maxHeight: place.maxHeight,
          ...(place.side === 'below' ? { top: place.top + 6 } : { bottom: window.innerHeight - place.bottom + 6 }),
        }
      : { width, maxHeight: place.maxHeight, left: place.shift };
  const node = (
    <div
      ref={panelRef}
      className={`quor-model-popover${place.side === 'above' ? ' is-above' : ''}${className ? ` ${className}` : ''}`}
      data-state={open ? 'open' : 'closing'}
      style={style}
    >
      {children}
    </div>
  );
  return mount === 'viewport' && typeof document !== 'undefined' ? createPortal(node, document.body) : node;
}
