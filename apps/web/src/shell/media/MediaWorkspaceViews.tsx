// The views around the media work: header bar, rail, mode bar, thread with its turns and tiles, activity
// strip, request line and side panel. They read the workspace through its context and call its actions.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { classNames, Icon, Skeleton } from '@quor/ui';
import { ComposerCapsule, useComposerAutosize } from '../../conversation/composer';
import { isObject } from '../../values';
import { formatMicrousd, type MediaAsset, type MediaKind, type MediaOperation } from './mediaApi';
import { MediaModelPicker } from './MediaModelPicker';
import { MediaToggleGroup } from './MediaToggleGroup';
import { MediaModelFacts, MediaParams } from './MediaParams';
import { MediaVideoPlayer } from './MediaLibraryViews';
import {
  displayKind,
  KIND_WORD,
  modelInputLines,
  modelLabel,
  parameterFields,
  pricingSummary,
  sourceInputVerdict,
} from './mediaModels';
import {
  byDayGroup,
  durationText,
  FUNDING_POLICY_LABELS,
  fullTime,
  isExpired,
  paramChips,
  paramValueText,
  railTitle,
  relativeTime,
  resolutionActionLabel,
  resolutionText,
  shortDate,
  sourceName,
  sourceSizeText,
  videoDuration,
} from './mediaFormat';
import { useMediaWorkspace } from './useMediaWorkspace';
import {
  fieldLabel,
  inputSourceIds,
  isActiveStatus,
  isCancellableStatus,
  progressOf,
  retryReason,
  statusLabel,
} from './workspaceLogic';

const MAX_PARAM_CHIPS = 8;
const MAX_SOURCE_IDS = 3;
const QUICK_PROMPTS: Array<{ label: string; prompt: string }> = [
  { label: 'Киберпанк город', prompt: 'Киберпанк город' },
  { label: 'Киносвет', prompt: 'Кинематографичный свет' },
  { label: '4K рендер', prompt: '4K рендер' },
];

function Progress({ value }: { value: number | null }) {
  return (
    <div className="media-row">
      <div
        className={classNames('media-progress', value === null && 'is-unknown')}
        role="progressbar"
        aria-label="Прогресс операции"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={value ?? undefined}
        style={{ flex: 1, minWidth: 60 }}
      >
        <span style={value === null ? undefined : { width: `${value}%` }} />
      </div>
      <span className="media-note">{value === null ? 'Прогресс не опубликован' : `${value}%`}</span>
    </div>
  );
}

function useRetryReason() {
  const { state } = useMediaWorkspace();
  return (op: MediaOperation) => retryReason(op, state.models, state.catalogState === 'ready');
}

// ---- header bar ---------------------------------------------------------------------------------------------

function ProjectForm({ onClose, fixedTo }: { onClose: () => void; fixedTo: HTMLElement | null }) {
  const { state, actions } = useMediaWorkspace();
  const form = useRef<HTMLFormElement>(null);
  const [place, setPlace] = useState<{ top: number; right: number; maxHeight: number } | null>(null);
  useLayoutEffect(() => {
    if (!fixedTo) return undefined;
    const update = () => {
      const rect = fixedTo.getBoundingClientRect();
      const W = window.innerWidth;
      const top = rect.bottom + 8;
      setPlace({
        top,
        right: Math.min(Math.max(16, W - rect.right), Math.max(16, W - 316)),
        maxHeight: Math.max(180, window.innerHeight - top - 16),
      });
    };
    update();
    window.addEventListener('resize', update);
    window.addEventListener('scroll', update, true);
    return () => {
      window.removeEventListener('resize', update);
      window.removeEventListener('scroll', update, true);
    };
  }, [fixedTo]);
  useEffect(() => {
    const onDown = (event: MouseEvent) => {
      const target = event.target as Node;
      if (!form.current?.contains(target) && !fixedTo?.contains(target)) onClose();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [fixedTo, onClose]);
  return (
    <form
      ref={form}
      className="media-card media-project-form"
      style={
        place
          ? {
              position: 'fixed',
              top: place.top,
              right: place.right,
              maxHeight: place.maxHeight,
              zIndex: 'var(--z-popover)' as unknown as number,
              width: 300,
            }
          : undefined
      }
      onSubmit={(event) => {
        event.preventDefault();
        void actions.createProject(state.newProjectName);
      }}
    >
      <label className="media-param">
        <span>Название</span>
        <input
          className="media-input"
          placeholder="Название проекта"
          value={state.newProjectName}
          onChange={(e) => actions.setNewProjectName(e.target.value)}
        />
      </label>
      <button type="submit" className="media-btn" disabled={state.creatingProject}>
        {state.creatingProject ? 'Создаём…' : 'Создать'}
      </button>
      {state.projectError ? <p className="media-error">{state.projectError}</p> : null}
    </form>
  );
}

export function MediaHeaderBar({
  compact,
  openFiles,
  historyButton,
  billingButton,
}: {
  compact: boolean;
  openFiles: () => void;
  historyButton: (el: HTMLButtonElement | null) => void;
  billingButton: (el: HTMLButtonElement | null) => void;
}) {
  const { state, actions } = useMediaWorkspace();
  const [formOpen, setFormOpen] = useState(false);
  const [projectButton, setProjectButton] = useState<HTMLButtonElement | null>(null);
  const ready = state.preparing === 'ready' && state.mediaWorkspaceId !== '';
  return (
    <div
      role="group"
      aria-label="Медиатека: поиск и действия"
      className={classNames('media-bar', compact && 'is-compact')}
    >
      <label>
        <span className="quor-visually-hidden media-live">Поиск по медиатеке</span>
        <input
          className="media-input"
          type="search"
          placeholder="Поиск по медиатеке…"
          value={state.search}
          onChange={(e) => actions.setSearch(e.target.value)}
        />
      </label>
      <button
        type="button"
        className="media-btn"
        disabled={state.uploading || !ready}
        onClick={openFiles}
        aria-label={compact ? 'Добавить файлы' : undefined}
      >
        <span className="media-bar__label">{state.uploading ? 'Добавляем…' : 'Добавить файлы'}</span>
      </button>
      <button
        ref={setProjectButton}
        type="button"
        className="media-btn"
        title="Новый медиапроект"
        aria-expanded={formOpen}
        onClick={() => setFormOpen((o) => !o)}
      >
        <span className="media-bar__label">+ Проект</span>
      </button>
      <button
        ref={billingButton}
        type="button"
        className="media-btn"
        onClick={() => actions.openBilling()}
        aria-label={compact ? 'Оплата' : undefined}
      >
        <span className="media-bar__label">Оплата</span>
      </button>
      <button
        ref={historyButton}
        type="button"
        className="media-btn"
        onClick={() => actions.openHistory()}
        aria-label={compact ? 'История' : undefined}
      >
        <span className="media-bar__label">История</span>
      </button>
      {formOpen ? <ProjectForm fixedTo={projectButton} onClose={() => setFormOpen(false)} /> : null}
    </div>
  );
}

// ---- rail ---------------------------------------------------------------------------------------------------

export function MediaRail({
  compact,
  onExpand,
  historyOpener,
}: {
  compact: boolean;
  onExpand?: () => void;
  historyOpener: (el: HTMLButtonElement | null) => void;
}) {
  const { state, actions } = useMediaWorkspace();
  const noModels = state.models.length === 0;
  if (compact) {
    return (
      <nav className="media-rail is-compact" aria-label="Медиастудия">
        <button
          type="button"
          className="media-btn"
          title="Чаты — запросы медиастудии"
          aria-label="Чаты"
          onClick={() => {
            actions.setRailTab('chats');
            onExpand?.();
          }}
        >
          <Icon name="inbox" size={16} />
        </button>
        <button
          type="button"
          className="media-btn"
          title="Проекты — реальные медиапроекты"
          aria-label="Проекты"
          onClick={() => {
            actions.setRailTab('projects');
            onExpand?.();
          }}
        >
          <Icon name="catalog" size={16} />
        </button>
        <button
          type="button"
          className="media-btn"
          aria-label="Новый медиа-запрос"
          title={noModels ? 'Новый медиа-запрос · каталог моделей недоступен' : 'Новый медиа-запрос'}
          disabled={noModels}
          onClick={() => actions.newRequest()}
        >
          <Icon name="spark" size={16} />
        </button>
        <button
          ref={historyOpener}
          type="button"
          className="media-btn"
          aria-label="История и оплата"
          title="История и оплата"
          onClick={() => actions.openHistory()}
        >
          <Icon name="server" size={16} />
        </button>
      </nav>
    );
  }
  const projects = state.projects.filter((p) => p.archived !== true);
  let list: ReactNode;
  if (state.railTab === 'chats') {
    if (!state.historyLoaded && state.operations.length === 0) list = <p className="media-note">Загружаем запросы…</p>;
    else if (state.historyError)
      list = <p className="media-error">{state.historyError || 'Не удалось загрузить запросы.'}</p>;
    else if (state.operations.length === 0)
      list = <p className="media-note">Запросов пока нет. Первый запрос появится здесь.</p>;
    else {
      list = byDayGroup(state.operations, (op) => op.created_at).map(({ group, items }) => (
        <div key={group}>
          <div className="media-rail__group">{group}</div>
          <div className="media-rail__list">
            {items.map((op) => {
              const title = railTitle(op);
              return (
                <button
                  key={op.id}
                  type="button"
                  className="media-rail__item"
                  aria-current={state.selectedOperationId === op.id ? 'true' : undefined}
                  title={`${title} · ${op.model ?? ''}`}
                  onClick={() => {
                    actions.selectOperation(op.id);
                    actions.setMode('thread');
                  }}
                >
                  <span>
                    <span
                      className="media-ws__dot"
                      aria-hidden="true"
                      style={isActiveStatus(op.status) ? undefined : { animation: 'none', background: 'var(--ink-4)' }}
                    />{' '}
                    {title}
                    {isActiveStatus(op.status) ? <span className="media-live"> — идёт генерация</span> : null}
                  </span>
                  <span className="media-note">
                    {op.model} · {relativeTime(op.created_at)}
                  </span>
                </button>
              );
            })}
          </div>
        </div>
      ));
    }
  } else {
    list = <RailProjects />;
  }
  return (
    <nav className="media-rail" aria-label="Медиастудия">
      <div role="tablist" className="media-tabs">
        <button
          type="button"
          role="tab"
          aria-selected={state.railTab === 'chats'}
          className="media-btn"
          onClick={() => actions.setRailTab('chats')}
        >
          Чаты <span className="media-chip">{state.operations.length}</span>
        </button>
        <button
          type="button"
          role="tab"
          aria-selected={state.railTab === 'projects'}
          className="media-btn"
          onClick={() => actions.setRailTab('projects')}
        >
          Проекты <span className="media-chip">{projects.length}</span>
        </button>
      </div>
      <div style={{ flex: 1, overflow: 'auto' }}>{list}</div>
      <div className="media-row">
        <button
          type="button"
          className="media-btn"
          disabled={noModels}
          title={noModels ? 'Каталог моделей недоступен' : undefined}
          onClick={() => actions.newRequest()}
        >
          + Запрос
        </button>
        <button ref={historyOpener} type="button" className="media-btn" onClick={() => actions.openHistory()}>
          История и оплата
        </button>
      </div>
    </nav>
  );
}

function RailProjects() {
  const { state, actions } = useMediaWorkspace();
  const [formOpen, setFormOpen] = useState(false);
  const [name, setName] = useState('');
  const form = useRef<HTMLFormElement>(null);
  useEffect(() => {
    if (!formOpen) return undefined;
    const onDown = (event: MouseEvent) => {
      if (!form.current?.contains(event.target as Node)) setFormOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [formOpen]);
  const projects = state.projects.filter((p) => p.archived !== true);
  return (
    <div>
      <div className="media-row">
        <h3 className="media-section-title">Медиапроекты</h3>
        <button
          type="button"
          className="media-btn"
          onMouseDown={(e) => e.stopPropagation()}
          onClick={() => setFormOpen((o) => !o)}
        >
          {formOpen ? 'Закрыть' : 'Новый проект'}
        </button>
      </div>
      {formOpen ? (
        <form
          ref={form}
          className="media-card"
          onKeyDown={(e) => {
            if (e.key === 'Escape') setFormOpen(false);
          }}
          onSubmit={(event) => {
            event.preventDefault();
            const trimmed = name.trim();
            setName('');
            void actions.createProject(trimmed);
          }}
        >
          <label>
            <span className="media-live">Название медиапроекта</span>
            <input
              className="media-input"
              placeholder="Название проекта"
              value={name}
              onChange={(e) => setName(e.target.value)}
            />
          </label>
          <div className="media-row">
            <button type="button" className="media-btn" onClick={() => setFormOpen(false)}>
              Отмена
            </button>
            <button type="submit" className="media-btn" disabled={state.creatingProject || name.trim() === ''}>
              {state.creatingProject ? 'Создаём…' : 'Создать'}
            </button>
          </div>
          {state.projectError ? <p className="media-error">{state.projectError}</p> : null}
        </form>
      ) : null}
      <div className="media-rail__list">
        <button
          type="button"
          className="media-rail__item"
          aria-current={state.projectFilter === '' ? 'true' : undefined}
          onClick={() => actions.setProjectFilter('')}
        >
          <span>Все проекты</span>
          <span className="media-note">Фильтр снят</span>
        </button>
        {projects.map((p) => (
          <button
            key={p.id}
            type="button"
            className="media-rail__item"
            title={p.description || p.name}
            aria-current={state.projectFilter === p.id ? 'true' : undefined}
            onClick={() => actions.setProjectFilter(p.id)}
          >
            <span>{p.name}</span>
            <span className="media-note">
              {Array.isArray(p.tags) && p.tags.length > 0 ? p.tags.join(' · ') : 'Без тегов'}
            </span>
          </button>
        ))}
      </div>
      {projects.length === 0 ? (
        <p className="media-note">
          Медиапроектов нет. Проект — это реальная группировка запросов на стороне медиасервиса.
        </p>
      ) : null}
    </div>
  );
}

// ---- mode bar ----------------------------------------------------------------------------------------------------

export function MediaModeBar() {
  const { state, actions, derived } = useMediaWorkspace();
  return (
    <div className="media-row media-modebar" style={{ padding: '8px 16px' }}>
      <MediaToggleGroup
        label="Режим рабочей области"
        options={[
          { value: 'thread', label: 'Тред' },
          { value: 'library', label: 'Библиотека' },
        ]}
        value={state.mode}
        onChange={actions.setMode}
      />
      {derived.busy ? (
        <span role="status" className="media-note">
          Запрос выполняется…
        </span>
      ) : null}
      <button
        type="button"
        className="media-btn"
        style={{ marginLeft: 'auto' }}
        aria-pressed={state.panelOpen}
        aria-label={state.panelOpen ? 'Скрыть параметры' : 'Показать параметры'}
        onClick={() => actions.setPanelOpen(!state.panelOpen)}
      >
        Параметры
      </button>
    </div>
  );
}

// ---- thread -------------------------------------------------------------------------------------------------------

function outputsOf(assets: readonly MediaAsset[], op: MediaOperation): MediaAsset[] {
  return assets
    .filter((a) => a.operation_id === op.id && a.role !== 'input')
    .sort((a, b) => (Date.parse(b.created_at ?? '') || 0) - (Date.parse(a.created_at ?? '') || 0));
}

function RequestMessage({ op, outputs }: { op: MediaOperation; outputs: MediaAsset[] }) {
  const { state } = useMediaWorkspace();
  const input = isObject(op.input) ? op.input : {};
  const prompt =
    (typeof input.prompt === 'string' ? input.prompt.trim() : '') ||
    (typeof outputs[0]?.prompt === 'string' ? outputs[0].prompt.trim() : '');
  const catalogModel = state.models.find((m) => m.id === op.model);
  const kind: MediaKind =
    op.kind === 'video' || op.kind === 'image' ? op.kind : op.operation === 'image_to_video' ? 'video' : 'image';
  const chips = paramChips(input);
  const sources = inputSourceIds(op);
  const price =
    typeof op.max_price_microusd === 'number' && op.max_price_microusd > 0
      ? formatMicrousd(op.max_price_microusd)
      : null;
  return (
    <div className="media-request-message">
      <p>{prompt || 'Запрос без текстового описания'}</p>
      <div className="media-chips">
        <span className="media-chip" title={op.model}>
          {(catalogModel && typeof catalogModel.display_name === 'string' && catalogModel.display_name.trim()) ||
            op.model}
        </span>
        <span className="media-chip">{KIND_WORD[kind]}</span>
        {op.operation && op.operation !== 'generate' ? (
          <span className="media-chip">{op.operation.replace(/_/g, ' ')}</span>
        ) : null}
        {chips.slice(0, MAX_PARAM_CHIPS).map((c) => (
          <span key={c.key} className="media-chip" title={`${c.label}: ${c.value}`}>
            {c.label}: {c.value}
          </span>
        ))}
        {chips.length > MAX_PARAM_CHIPS ? (
          <span className="media-chip">и ещё {chips.length - MAX_PARAM_CHIPS}</span>
        ) : null}
        {price ? (
          <span className="media-chip" title="Максимальная цена операции">
            до {price}
          </span>
        ) : null}
        <span className="media-chip">{fullTime(op.created_at)}</span>
      </div>
      {sources.length > 0 ? (
        <div className="media-chips">
          <span className="media-chip">Исходники: {sources.length}</span>
          {sources.slice(0, MAX_SOURCE_IDS).map((id) => (
            <span key={id} className="media-chip">
              {id}
            </span>
          ))}
          {sources.length > MAX_SOURCE_IDS ? (
            <span className="media-chip">и ещё {sources.length - MAX_SOURCE_IDS}</span>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

function OutputTile({ asset, op }: { asset: MediaAsset; op: MediaOperation }) {
  const { state, actions, derived } = useMediaWorkspace();
  const unavailable = asset.deleted_at ? 'Материал удалён' : isExpired(asset) ? 'Срок хранения истёк' : null;
  const url = derived.previewUrls[asset.id];
  const modelName = state.models.find((m) => m.id === (asset.model_id ?? op.model));
  const caption = [
    asset.kind === 'video' ? 'Видео' : 'Изображение',
    asset.mime_type,
    asset.kind === 'video' && videoDuration(asset) !== null ? durationText(videoDuration(asset), 'player') : null,
    asset.kind === 'video' ? resolutionText(op.input) : null,
    shortDate(asset.created_at),
  ].filter((p): p is string => typeof p === 'string' && p !== '');
  const prompt = typeof asset.prompt === 'string' ? asset.prompt.trim() : '';
  return (
    <div className="media-tile" data-asset={asset.id}>
      {unavailable ? (
        <div className="media-placeholder">
          <strong>Файл недоступен</strong>
          <span>{unavailable}</span>
        </div>
      ) : url ? (
        <>
          {asset.kind === 'video' ? (
            <MediaVideoPlayer address={url} label={prompt || `Результат запроса ${op.id}`} />
          ) : (
            <img src={url} alt={prompt || `Результат запроса ${op.id}`} />
          )}
          <span className="media-chip">{modelName ? modelLabel(modelName) : (asset.model_id ?? op.model)}</span>
        </>
      ) : (
        <div className="media-placeholder">
          <span>Предпросмотр не загружен</span>
          <button type="button" className="media-btn" onClick={() => void actions.loadPreview(asset.id)}>
            Показать
          </button>
        </div>
      )}
      <div className="media-row">
        <button
          type="button"
          className="media-btn"
          disabled={state.deletingId === asset.id}
          onClick={() => void actions.deleteAsset(asset)}
        >
          Удалить
        </button>
        {!unavailable ? (
          <button
            type="button"
            className="media-btn"
            disabled={state.downloadingId === asset.id}
            onClick={() => void actions.download(asset)}
          >
            {state.downloadingId === asset.id ? 'Скачиваем…' : 'Скачать'}
          </button>
        ) : null}
      </div>
      <span className="media-note">{caption.join(' · ')}</span>
    </div>
  );
}

function ResultBlock({ op, outputs }: { op: MediaOperation; outputs: MediaAsset[] }) {
  const { state, actions } = useMediaWorkspace();
  const reasonOf = useRetryReason();
  const active = isActiveStatus(op.status);
  const cancellable = isCancellableStatus(op.status);
  const expected = typeof op.output_count === 'number' && op.output_count > 0 ? op.output_count : null;
  const pending = active ? Math.max((expected ?? 1) - outputs.length, outputs.length === 0 ? 1 : 0) : 0;
  const progress = progressOf(op);
  const message = op.error && typeof op.error.message === 'string' ? op.error.message.trim() : '';
  const showRetry = op.retryable === true || op.status === 'reconciliation_pending';
  const reason = showRetry ? reasonOf(op) : null;
  return (
    <div className="media-result">
      {op.status === 'partially_succeeded' ? (
        <p>
          {expected !== null && outputs.length < expected
            ? `Готово частично: получено ${outputs.length} из ${expected}`
            : 'Готово частично'}
        </p>
      ) : null}
      {message ? (
        <div className="media-error">
          <p>{message}</p>
          {op.error?.code ? <code>{op.error.code.trim()}</code> : null}
          <p className="media-note">Ввод и исходники сохранены — можно повторить этот же запрос.</p>
        </div>
      ) : null}
      {op.status === 'cancelled' ? <p>Генерация отменена.</p> : null}
      {op.status === 'reconciliation_pending' ? (
        <div>
          <p>Исход оплаты неизвестен — требуется проверка.</p>
          <p className="media-note">
            Кнопка только перепроверяет статус этой операции и не запускает повторную оплату.
          </p>
          <button
            type="button"
            className="media-btn"
            title="Проверить статус операции"
            onClick={() => actions.openResult(op)}
          >
            Статус
          </button>
        </div>
      ) : null}
      <div className="media-tiles">
        {outputs.map((asset) => (
          <OutputTile key={asset.id} asset={asset} op={op} />
        ))}
        {Array.from({ length: pending }, (_, i) => (
          <div key={`pending-${i}`} className="media-tile is-pending" data-pending="">
            <Progress value={progress} />
            <span className="media-note">{statusLabel(op.status)}</span>
          </div>
        ))}
      </div>
      <div className="media-row">
        <span className="media-chip" data-status={op.status}>
          {statusLabel(op.status)}
        </span>
        {active && pending === 0 ? <Progress value={progress} /> : null}
        {showRetry ? (
          <button
            type="button"
            className="media-btn"
            disabled={reason !== null || state.retryingId === op.id}
            title={reason ?? undefined}
            onClick={() => void actions.retryWithInput(op)}
          >
            Повторить
          </button>
        ) : null}
        {cancellable ? (
          <button
            type="button"
            className="media-btn"
            title={state.cancellingId === op.id ? 'Отменяется…' : 'Отменить'}
            disabled={state.cancellingId === op.id}
            onClick={() => void actions.cancel(op)}
          >
            {state.cancellingId === op.id ? 'Отмена…' : 'Отменить'}
          </button>
        ) : null}
        <button type="button" className="media-btn" title="Открыть в библиотеке" onClick={() => actions.openResult(op)}>
          Медиатека
        </button>
      </div>
      {reason ? <p className="media-note">{reason}</p> : null}
      {cancellable ? <p className="media-note">Отмена не гарантирует возврат средств.</p> : null}
    </div>
  );
}

export function MediaThread({ openFiles }: { openFiles: () => void }) {
  const { state, actions } = useMediaWorkspace();
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (state.mode !== 'thread' || !state.selectedOperationId) return;
    const id = state.selectedOperationId;
    const turn = [...(root.current?.querySelectorAll<HTMLElement>('[data-operation]') ?? [])].find(
      (el) => el.dataset.operation === id,
    );
    turn?.scrollIntoView?.({ block: 'nearest' });
  }, [state.mode, state.selectedOperationId]);

  if (!state.historyLoaded && state.operations.length === 0) {
    return (
      <div>
        <p role="status">Загружаем историю запросов…</p>
        {[0, 1, 2].map((i) => (
          <Skeleton key={i} shape="line" />
        ))}
      </div>
    );
  }
  if (state.historyError && state.operations.length === 0) {
    return (
      <div role="alert">
        <p className="media-error">{state.historyError || 'Не удалось загрузить историю запросов.'}</p>
        <p className="media-note">Ваши материалы не изменены.</p>
        <button type="button" className="media-btn" onClick={actions.preparationRetry}>
          Обновить историю
        </button>
      </div>
    );
  }
  if (state.operations.length === 0) {
    const hasImage = state.models.some((m) => displayKind(m) === 'image');
    const hasVideo = state.models.some((m) => displayKind(m) === 'video');
    return (
      <div className="media-empty-note">
        <strong>Начните с запроса</strong>
        <p>Опишите идею в строке ниже — цена и результат появятся в этом треде. Если нужен исходник, добавьте файл.</p>
        <div className="media-row">
          <button
            type="button"
            className="media-btn"
            disabled={!state.mediaWorkspaceId || state.uploading}
            onClick={openFiles}
          >
            Добавить файлы
          </button>
          {hasImage ? (
            <button
              type="button"
              className="media-btn"
              aria-label="Создать изображение"
              onClick={() => actions.newRequest('image')}
            >
              + Фото
            </button>
          ) : null}
          {hasVideo ? (
            <button type="button" className="media-btn" onClick={() => actions.newRequest('video')}>
              Создать видео
            </button>
          ) : null}
          <button
            type="button"
            className="media-link"
            aria-label="Открыть библиотеку"
            onClick={() => actions.setMode('library')}
          >
            Медиатека
          </button>
        </div>
        {!hasImage && !hasVideo ? <p className="media-note">Каталог не содержит доступных моделей генерации.</p> : null}
      </div>
    );
  }
  return (
    <div ref={root} className="media-thread">
      {state.historyError ? <p className="media-error">{state.historyError}</p> : null}
      {byDayGroup(state.operations, (op) => op.created_at).map(({ group, items }) => (
        <section key={group} aria-label={group}>
          <h3 className="media-rail__group">{group}</h3>
          {items.map((op) => {
            const outputs = outputsOf(state.assets, op);
            return (
              <article
                key={op.id}
                data-operation={op.id}
                className={classNames('media-turn', state.selectedOperationId === op.id && 'is-selected')}
              >
                <RequestMessage op={op} outputs={outputs} />
                <button type="button" className="media-link" onClick={() => actions.selectOperation(op.id)}>
                  Открыть запрос
                </button>
                <ResultBlock op={op} outputs={outputs} />
              </article>
            );
          })}
        </section>
      ))}
    </div>
  );
}

// ---- activity strip ------------------------------------------------------------------------------------------------

export function MediaActivityStrip() {
  const { state, actions } = useMediaWorkspace();
  const [collapsed, setCollapsed] = useState(false);
  const active = state.operations.filter((op) => isActiveStatus(op.status));
  if (active.length === 0) return null;
  return (
    <section role="region" aria-label="Активные генерации" className="media-strip">
      <div className="media-row">
        <strong>В работе: {active.length}</strong>
        <button type="button" className="media-btn" onClick={() => setCollapsed((c) => !c)}>
          {collapsed ? 'Развернуть' : 'Свернуть'}
        </button>
      </div>
      {!collapsed
        ? active.map((op) => (
            <div key={op.id} className="media-row">
              <span>{railTitle(op)}</span>
              <span className="media-chip">{statusLabel(op.status)}</span>
              <Progress value={progressOf(op)} />
              <button type="button" className="media-btn" onClick={() => actions.selectOperation(op.id)}>
                Открыть
              </button>
              {isCancellableStatus(op.status) ? (
                <button
                  type="button"
                  className="media-btn"
                  disabled={state.cancellingId === op.id}
                  onClick={() => void actions.cancel(op)}
                >
                  {state.cancellingId === op.id ? 'Отмена…' : 'Отменить'}
                </button>
              ) : null}
            </div>
          ))
        : null}
      <p className="media-note">
        {state.quoteState === 'loading' ? 'Расчёт цены выполняется. ' : ''}Отмена не гарантирует возврат средств.
      </p>
    </section>
  );
}

// ---- request line ------------------------------------------------------------------------------------------------

export function MediaRequestLine({ fileInput }: { fileInput: (asSource: boolean) => void }) {
  const { state, actions, derived } = useMediaWorkspace();
  const field = useRef<HTMLTextAreaElement>(null);
  const [dragging, setDragging] = useState(false);
  useComposerAutosize(field, state.prompt);
  const { model, busy, blockReason, canQuote } = derived;
  const fits = model !== null && displayKind(model) === state.intent;
  const ofKind = state.models.filter((m) => displayKind(m) === state.intent);
  const verdict = sourceInputVerdict({
    sourceCount: state.sources.length,
    model: fits ? model : null,
    intent: state.intent,
  });
  const lines = modelInputLines(verdict, fits ? model : null, state.intent);
  const fields = parameterFields(model);
  const quotePrice =
    state.quoteState === 'current' &&
    typeof state.quote?.quote.maximum_price_microusd === 'number' &&
    state.quote.quote.maximum_price_microusd > 0
      ? formatMicrousd(state.quote.quote.maximum_price_microusd)
      : null;
  const cancellable = derived.newestCancellable;

  const seat =
    state.catalogState === 'ready' && ofKind.length > 0 ? (
      <MediaModelPicker
        models={state.models}
        value={state.modelId}
        onChange={(id) => actions.setModel(id)}
        kind={state.intent}
        state="ready"
        disabled={busy}
      />
    ) : (
      <span className="media-chip">
        {state.catalogState === 'loading'
          ? 'Загрузка каталога…'
          : state.catalogState === 'error'
            ? 'Каталог недоступен'
            : ofKind.length === 0
              ? 'Нет совместимых моделей'
              : model
                ? fits
                  ? modelLabel(model)
                  : 'Модель недоступна'
                : 'Модель не выбрана'}
      </span>
    );

  const submit = busy ? (
    cancellable ? (
      <button type="button" className="media-btn media-btn--primary" onClick={() => void actions.cancel(cancellable)}>
        Остановить
      </button>
    ) : (
      <button type="button" className="media-btn media-btn--primary" disabled>
        В работе…
      </button>
    )
  ) : (
    <button
      type="button"
      className="media-btn media-btn--primary"
      aria-label="Рассчитать стоимость"
      disabled={!canQuote}
      title={blockReason ?? undefined}
      onClick={() => void actions.requestQuote()}
    >
      Оценить
    </button>
  );

  const sourceHint =
    state.sources.length > 0 && state.intent === 'image'
      ? 'Исходники изображений поддерживаются только для видео. Удалите исходник или выберите видео.'
      : state.sources.some((s) => s.kind !== 'image') && state.intent === 'video'
        ? 'Для видео совместимы только исходники с типом «изображение». Удалите несовместимый исходник.'
        : null;
  const modelNote =
    ofKind.length === 0 && state.catalogState === 'ready'
      ? 'Для выбранного типа нет совместимых моделей.'
      : model && !fits
        ? 'Выбранная модель недоступна для этого формата. Выберите другую.'
        : !model
          ? 'Выберите модель, чтобы запросить точную цену.'
          : null;

  const above = (
    <div className="media-chips">
      {state.sources.map((s) => {
        const name = sourceName(s);
        return (
          <span
            key={s.id}
            className="media-chip"
            tabIndex={0}
            title={`${s.kind === 'video' ? 'Видео' : 'Изображение'} • ${sourceSizeText(s.file_size_bytes)}`}
            onKeyDown={(e) => {
              if (e.key === 'Backspace' || e.key === 'Delete') actions.removeSource(s.id);
            }}
          >
            {KIND_WORD[s.kind]} {name}
            <button
              type="button"
              className="media-link"
              aria-label={`Удалить исходник «${name}»`}
              onClick={() => actions.removeSource(s.id)}
            >
              ×
            </button>
          </span>
        );
      })}
      {Object.entries(state.params).map(([key, value]) => {
        const label = fields.find((f) => f.name === key)?.label ?? fieldLabel(key);
        return (
          <span key={key} className="media-chip">
            {label}: {paramValueText(value)}
            <button
              type="button"
              className="media-link"
              aria-label={`Снять параметр «${label}»`}
              onClick={() => actions.removeParam(key)}
            >
              ×
            </button>
          </span>
        );
      })}
      {state.prompt === '' ? (
        <div role="group" aria-label="Быстрые подсказки" className="media-row">
          {QUICK_PROMPTS.map((q) => (
            <button key={q.label} type="button" className="media-btn" onClick={() => actions.setPrompt(q.prompt)}>
              + {q.label}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );

  return (
    <section
      className={classNames('media-request', dragging && 'is-dragging')}
      onDragOver={(e) => {
        e.preventDefault();
        setDragging(true);
      }}
      onDragLeave={() => setDragging(false)}
      onDrop={(e) => {
        e.preventDefault();
        setDragging(false);
        const file = e.dataTransfer.files[0];
        if (file && !busy && !state.uploading) void actions.upload(file, true);
      }}
    >
      <h2 className="media-live">Создать медиаконтент</h2>
      <ComposerCapsule
        className="media-request__box"
        above={above}
        field={
          <textarea
            ref={field}
            aria-label="Описание"
            placeholder={state.intent === 'video' ? 'Опишите видео…' : 'Опишите изображение…'}
            value={state.prompt}
            disabled={busy}
            rows={1}
            onChange={(e) => actions.setPrompt(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                if (canQuote && !busy) void actions.requestQuote();
              }
            }}
          />
        }
        toolbar={
          <div className="media-row">
            <button
              type="button"
              className="media-btn"
              aria-label="Добавить файл"
              disabled={busy || state.uploading}
              onClick={() => fileInput(true)}
            >
              + Файлы
            </button>
            <button type="button" className="media-btn" disabled={busy} onClick={actions.chooseSourceFromLibrary}>
              Из библиотеки
            </button>
            <MediaToggleGroup
              label="Что создать"
              options={(['image', 'video'] as const).map((k) => ({ value: k, label: KIND_WORD[k] }))}
              value={state.intent}
              onChange={actions.setIntent}
              disabled={busy}
            />
            {seat}
          </div>
        }
        right={
          <>
            {quotePrice ? <span title="Максимальная цена по текущему расчёту">≈ {quotePrice}</span> : null}
            <button
              type="button"
              className="media-btn"
              aria-label="Закрыть создание"
              title="Скрыть строку запроса"
              onClick={() => actions.setPanelOpen(false)}
            >
              ×
            </button>
          </>
        }
        submit={submit}
      />
      <div className="media-feedback">
        {busy ? (
          <p className="media-note">
            {cancellable ? 'Запрос выполняется — кнопка отправки остановит его.' : 'Запрос выполняется…'}
          </p>
        ) : null}
        {state.uploading ? <p className="media-note">Файл загружается…</p> : null}
        {state.catalogState === 'loading' ? <p className="media-note">Каталог моделей загружается…</p> : null}
        {state.quoteState === 'current' && state.quote ? (
          <p className="media-note">
            Расчёт готов: максимальная цена {formatMicrousd(state.quote.quote.maximum_price_microusd)}. Запуск
            подтверждается отдельным шагом.
          </p>
        ) : null}
        {state.quoteState === 'stale' ? (
          <p className="media-note">Расчёт устарел — обновите его перед запуском.</p>
        ) : null}
        {state.uploadError ? (
          <p role="alert" className="media-error">
            {state.uploadError}
          </p>
        ) : null}
        {state.catalogState === 'error' ? (
          <p className="media-error">
            {state.catalogError || 'Не удалось получить каталог моделей.'}{' '}
            <button type="button" className="media-link" onClick={actions.preparationRetry}>
              Повторить
            </button>
          </p>
        ) : null}
        {lines.block ? <p className="media-alert">{lines.block}</p> : null}
        {state.sources.length > 0 && verdict.verdict === 'unknown' && lines.caution ? (
          <p className="media-note">{lines.caution}</p>
        ) : null}
        {state.prompt.trim() === '' && !lines.block ? (
          <p className="media-note">Добавьте описание, чтобы запросить точную цену.</p>
        ) : null}
        {state.catalogState === 'ready' && modelNote ? <p className="media-note">{modelNote}</p> : null}
        {sourceHint ? <p className="media-alert">{sourceHint}</p> : null}
        {state.sources.length === 0 ? (
          <p className="media-note">
            Перетащите файл в поле промпта или добавьте кнопкой «+ Файлы»: PNG, JPG, WEBP, MP4.
          </p>
        ) : null}
      </div>
    </section>
  );
}

// ---- side panel ------------------------------------------------------------------------------------------------------

const QUOTE_BADGES = {
  idle: 'Расчёт не запрошен',
  loading: 'Запрашиваем',
  current: 'Расчёт получен',
  stale: 'Расчёт устарел',
  error: 'Ошибка расчёта',
} as const;

export function MediaSidePanel({ billingOpener }: { billingOpener: (el: HTMLButtonElement | null) => void }) {
  const { state, actions, derived } = useMediaWorkspace();
  const [tab, setTab] = useState<'params' | 'model' | 'costs'>('params');
  const { model, busy, canQuote } = derived;
  const fits = model !== null && displayKind(model) === state.intent;
  const ofKind = state.models.filter((m) => displayKind(m) === state.intent);
  const schemaPublished = parameterFields(model).length > 0;
  const quote = state.quote;
  const maximum =
    quote && typeof quote.quote.maximum_price_microusd === 'number' ? quote.quote.maximum_price_microusd : null;
  const catalogFrom = model ? pricingSummary(model.pricing) : null;
  const verdict = sourceInputVerdict({
    sourceCount: state.sources.length,
    model: fits ? model : null,
    intent: state.intent,
  });
  const lines = modelInputLines(verdict, fits ? model : null, state.intent);
  const price = maximum !== null ? formatMicrousd(maximum) : null;

  let tabBody: ReactNode;
  if (tab === 'params') {
    tabBody = (
      <>
        <p>
          Модель{' '}
          <span className="media-note">
            {KIND_WORD[state.intent]} · {state.modelId ?? 'модель не выбрана'}
          </span>
        </p>
        <MediaModelPicker
          models={state.models}
          value={state.modelId}
          onChange={(id) => actions.setModel(id)}
          kind={state.intent}
          state={state.catalogState}
          error={state.catalogError}
          onRetry={actions.preparationRetry}
          disabled={busy}
        />
        {state.catalogState === 'loading' ? <p className="media-note">Каталог моделей загружается…</p> : null}
        {state.catalogState === 'error' ? (
          <p className="media-error">{state.catalogError || 'Не удалось получить каталог моделей.'}</p>
        ) : null}
        {state.catalogState === 'ready' && ofKind.length === 0 ? (
          <p className="media-note">
            Среди доступных моделей нет ни одной с типом «{KIND_WORD[state.intent]}». Каталог сервиса — источник правды.
          </p>
        ) : null}
        <MediaParams
          model={model}
          values={schemaPublished ? state.params : {}}
          onChange={actions.setParams}
          disabled={busy}
        />
      </>
    );
  } else if (tab === 'model') {
    tabBody = <MediaModelFacts model={model} />;
  } else {
    tabBody = (
      <>
        <h3 className="media-section-title">Политика оплаты</h3>
        <p>{FUNDING_POLICY_LABELS[state.fundingPolicy]}</p>
        <p className="media-note">Списывает и резервирует медиасервис; платный запуск подтверждается вручную.</p>
      </>
    );
  }

  return (
    <aside className="media-ws__panel" aria-label="Модель и параметры">
      <div style={{ padding: 12, display: 'flex', flexDirection: 'column', gap: 10 }}>
        <div className="media-row">
          <h2 className="media-section-title" style={{ flex: 1 }}>
            Модель и параметры
          </h2>
          <button
            type="button"
            className="media-btn"
            aria-label="Скрыть панель параметров"
            title="Скрыть панель параметров"
            onClick={() => actions.setPanelOpen(false)}
          >
            ×
          </button>
        </div>
        <div role="tablist" className="media-tabs">
          {(
            [
              ['params', 'Параметры'],
              ['model', 'О модели'],
              ['costs', 'Расходы'],
            ] as const
          ).map(([id, label]) => (
            <button
              key={id}
              type="button"
              role="tab"
              aria-selected={tab === id}
              className="media-btn"
              onClick={() => setTab(id)}
            >
              {label}
            </button>
          ))}
        </div>
        {tabBody}
        <section className="media-card" aria-label="Цена и запуск">
          <div className="media-row">
            <h3 className="media-section-title" style={{ flex: 1 }}>
              Цена и запуск
            </h3>
            <span className="media-chip">{QUOTE_BADGES[state.quoteState]}</span>
          </div>
          {state.pendingRetry ? (
            <p className="media-note">
              Повтор операции {state.pendingRetry.operation.id}. Ввод и исходники взяты из исходного запроса.
            </p>
          ) : !(canQuote && state.prompt.trim() !== '') ? (
            <p className="media-note">Заполните описание запроса и выберите модель, чтобы запросить точную цену.</p>
          ) : null}
          {state.quoteState === 'loading' ? <p className="media-note">Запрашиваем расчёт…</p> : null}
          {state.quoteState === 'error' ? (
            <p role="alert" className="media-error">
              {state.quoteError || 'Не удалось рассчитать стоимость.'}
            </p>
          ) : state.quoteError ? (
            <p role="alert" className="media-error">
              {state.quoteError}
            </p>
          ) : null}
          {state.quoteState === 'stale' ? (
            <p className="media-note">
              Расчёт устарел: вход изменился или истёк срок действия расчёта. Обновите расчёт перед запуском.
            </p>
          ) : null}
          {maximum === null && catalogFrom?.fromLabel ? (
            <p>
              По прайсу модели <strong>от {catalogFrom.fromLabel}</strong>
              {catalogFrom.unit ? ` ${catalogFrom.unit}` : ''}
            </p>
          ) : null}
          {quote && maximum !== null ? (
            <dl className="media-ledger">
              <dt>Цена по прайсу</dt>
              <dd>{formatMicrousd(quote.quote.retail_price_microusd)}</dd>
              <dt>С баланса</dt>
              <dd>{formatMicrousd(quote.funding_preview.payg_microusd)}</dd>
              <dt>Из пакета</dt>
              <dd>{formatMicrousd(quote.funding_preview.package_allowance_microusd)}</dd>
              <dt>Расчёт действует до</dt>
              <dd>{fullTime(quote.quote.expires_at, '—')}</dd>
              <dt>{state.quoteState === 'current' ? 'Максимум' : 'Последний расчёт'}</dt>
              <dd>
                <strong>{formatMicrousd(maximum)}</strong>
              </dd>
            </dl>
          ) : null}
          {(state.quoteState === 'current' || state.quoteState === 'stale') && maximum === null ? (
            <p className="media-note">Сервис не вернул сумму расчёта.</p>
          ) : null}
          {lines.block ? <p className="media-alert">{lines.block}</p> : null}
          {lines.caution ? <p className="media-note">{lines.caution}</p> : null}
          {state.resolutionActions.length > 0 ? (
            <div>
              <h4 className="media-section-title">Что можно сделать</h4>
              <ul>
                {state.resolutionActions.map((a, i) => (
                  <li key={`${a.type}-${i}`}>
                    {resolutionActionLabel(a.type)}
                    {typeof a.amount_microusd === 'number' ? ` ${formatMicrousd(a.amount_microusd)}` : ''}
                  </li>
                ))}
              </ul>
            </div>
          ) : null}
          {state.quoteState === 'stale' || state.quoteState === 'error' ? (
            <button
              type="button"
              className="media-btn"
              disabled={busy || !canQuote}
              onClick={() => void actions.requestQuote()}
            >
              Обновить расчёт
            </button>
          ) : null}
          {state.quoteState === 'current' ? (
            <button
              type="button"
              className="media-btn media-btn--primary"
              title={price ? `Запустить за ${price}` : undefined}
              disabled={busy || !quote || lines.block !== ''}
              onClick={() => void actions.launch()}
            >
              {state.launching ? 'Запускаем…' : price ? `Создать · ${price}` : 'Запустить'}
            </button>
          ) : null}
          {state.pendingRetry ? (
            <button type="button" className="media-btn" onClick={actions.clearPendingRetry}>
              Отменить повтор
            </button>
          ) : null}
          <button ref={billingOpener} type="button" className="media-link" onClick={() => actions.openBilling()}>
            Баланс и лимиты
          </button>
          <p className="media-note">Панель баланс не загружает: цифры и лимиты — в разделе «Оплата».</p>
        </section>
      </div>
    </aside>
  );
}
