// Stored results and money: the library with its filters, the preview of one file, the video player, and the
// history and billing drawers. Presentational: the workspace passes data and actions in.
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import { Skeleton } from '@quor/ui';
import { focusBeforeOverlay } from '../panels/focusables';
import { useDismiss } from '../panels/useDismiss';
import { useModalKeys } from '../panels/useModalKeys';
import {
  formatMicrousd,
  type MediaAsset,
  type MediaBillingSummary,
  type MediaKind,
  type MediaOperation,
  type MediaProject,
} from './mediaApi';
import { MediaListbox } from './MediaListbox';
import { MediaToggleGroup } from './MediaToggleGroup';
import {
  assetTitle,
  costBadge,
  durationText,
  fileSizeText,
  fullTime,
  historyBadge,
  isExpired,
  operationTitle,
  retentionText,
  shortDate,
  videoDuration,
} from './mediaFormat';
import type { OperationDetails } from './useMediaWorkspace';
import './mediaStyles';

const KIND_NAME: Record<MediaKind, string> = { image: 'Изображение', video: 'Видео' };

// ---- video player ---------------------------------------------------------------------------------------

const SEEK_STEP_S = 5;

function finiteTime(value: number): number | null {
  return Number.isFinite(value) && value >= 0 ? value : null;
}

export function MediaVideoPlayer({ address, label }: { address: string; label: string }) {
  const video = useRef<HTMLVideoElement>(null);
  const [playing, setPlaying] = useState(false);
  const [muted, setMuted] = useState(false);
  const [current, setCurrent] = useState(0);
  const [duration, setDuration] = useState<number | null>(null);

  const sync = () => {
    const el = video.current;
    if (!el) return;
    setPlaying(!el.paused);
    setMuted(el.muted);
    setCurrent(finiteTime(el.currentTime) ?? 0);
    setDuration(finiteTime(el.duration));
  };
  const seek = (to: number) => {
    const el = video.current;
    if (!el || duration === null) return;
    el.currentTime = Math.max(0, Math.min(duration, to));
    setCurrent(el.currentTime);
  };
  const onKey = (event: KeyboardEvent) => {
    if (duration === null) return;
    const moves: Record<string, number> = {
      ArrowRight: current + SEEK_STEP_S,
      ArrowUp: current + SEEK_STEP_S,
      ArrowLeft: current - SEEK_STEP_S,
      ArrowDown: current - SEEK_STEP_S,
      Home: 0,
      End: duration,
    };
    const to = moves[event.key];
    if (to === undefined) return;
    event.preventDefault();
    seek(to);
  };
  const shown = `${durationText(current, 'player')} / ${durationText(duration, 'player')}`;
  return (
    <div className="media-player">
      <video
        ref={video}
        src={address}
        aria-label={label}
        preload="metadata"
        playsInline
        onPlay={sync}
        onPause={sync}
        onTimeUpdate={sync}
        onDurationChange={sync}
        onLoadedMetadata={sync}
        onVolumeChange={sync}
        onEnded={sync}
      />
      <div className="media-row">
        <button
          type="button"
          className="media-btn"
          onClick={() => {
            const el = video.current;
            if (!el) return;
            if (el.paused) el.play()?.catch(() => undefined);
            else el.pause();
          }}
        >
          {playing ? 'Приостановить видео' : 'Воспроизвести видео'}
        </button>
        <div
          role="slider"
          tabIndex={0}
          className="media-progress media-seek"
          aria-label="Позиция воспроизведения"
          aria-valuemin={0}
          aria-valuemax={duration ?? 0}
          aria-valuenow={current}
          aria-valuetext={`${durationText(current, 'player')} из ${durationText(duration, 'player')}`}
          onKeyDown={onKey}
          onPointerDown={(event) => {
            if (!duration) return;
            const rect = event.currentTarget.getBoundingClientRect();
            if (rect.width > 0) seek(((event.clientX - rect.left) / rect.width) * duration);
          }}
          style={{ flex: 1, minWidth: 80, cursor: 'pointer' }}
        >
          <span style={{ width: duration ? `${(current / duration) * 100}%` : 0 }} />
        </div>
        <span className="media-note">{shown}</span>
        <button
          type="button"
          className="media-btn"
          onClick={() => {
            if (video.current) video.current.muted = !video.current.muted;
            sync();
          }}
        >
          {muted ? 'Включить звук' : 'Выключить звук'}
        </button>
      </div>
    </div>
  );
}

// ---- library ------------------------------------------------------------------------------------------------

export interface MediaLibraryProps {
  assets: MediaAsset[];
  state: 'loading' | 'ready' | 'error';
  error: string;
  selectedId: string | null;
  kindFilter: 'all' | MediaKind;
  projectFilter: string;
  projects: MediaProject[];
  onSelect: (id: string) => void;
  onKindFilter: (kind: 'all' | MediaKind) => void;
  onProjectFilter: (id: string) => void;
  onCreate: (intent: MediaKind) => void;
  onImport: () => void;
  onLoadMore: () => void;
  importing: boolean;
  canImport: boolean;
  hasMore: boolean;
  loadingMore: boolean;
  previews: Record<string, string>;
  view: 'grid' | 'list';
  onViewChange: (view: 'grid' | 'list') => void;
  offerImage: boolean;
  offerVideo: boolean;
  blockReasons: Partial<Record<MediaKind, string>>;
  cautions: Partial<Record<MediaKind, string>>;
}

function CreateButton({ intent, props }: { intent: MediaKind; props: MediaLibraryProps }) {
  const block = props.blockReasons[intent] ?? '';
  const caution = props.cautions[intent] ?? '';
  return (
    <div>
      <button
        type="button"
        className="media-btn"
        aria-label={intent === 'image' ? 'Создать изображение' : undefined}
        disabled={block !== ''}
        title={block || undefined}
        onClick={() => props.onCreate(intent)}
      >
        {intent === 'image' ? '+ Фото' : 'Создать видео'}
      </button>
      {block ? (
        <p role="alert" className="media-alert">
          {block}
        </p>
      ) : caution ? (
        <p className="media-note">{caution}</p>
      ) : null}
    </div>
  );
}

export function MediaLibrary(props: MediaLibraryProps) {
  const { assets, state } = props;
  const importButton = (
    <button type="button" className="media-btn" disabled={props.importing || !props.canImport} onClick={props.onImport}>
      {props.importing ? 'Добавляем…' : 'Добавить файлы'}
    </button>
  );
  let body: ReactNode;
  if (state === 'loading') {
    body = (
      <div>
        <div className="media-grid">
          {[0, 1, 2].map((i) => (
            <Skeleton key={i} shape="block" />
          ))}
        </div>
        <p className="media-note">Материалы загружаются…</p>
      </div>
    );
  } else if (state === 'error') {
    body = (
      <div role="alert">
        <strong>Не удалось загрузить материалы</strong>
        <p className="media-error">{props.error || 'Библиотека временно недоступна.'}</p>
        <p className="media-note">Ваши материалы не изменены. Попробуйте снова позже.</p>
      </div>
    );
  } else if (assets.length === 0 && props.kindFilter === 'all' && props.projectFilter === '' && !props.hasMore) {
    body = (
      <div className="media-empty-note">
        <strong>Материалов пока нет</strong>
        <p>Загрузите готовый файл или создайте первое изображение либо видео в треде запроса.</p>
        <div className="media-row">
          {importButton}
          {props.offerImage ? <CreateButton intent="image" props={props} /> : null}
          {props.offerVideo ? <CreateButton intent="video" props={props} /> : null}
        </div>
        {!props.offerImage && !props.offerVideo ? (
          <p className="media-note">Каталог не содержит доступных моделей генерации.</p>
        ) : null}
        {!props.canImport ? <p className="media-note">Добавление файлов сейчас недоступно.</p> : null}
      </div>
    );
  } else {
    const kindWord = { all: 'все', image: 'изображения', video: 'видео' }[props.kindFilter];
    body = (
      <div>
        <div className="media-row">
          <h2 className="media-section-title">Библиотека</h2>
          <span className="media-note">
            Показано: {assets.length}
            {props.hasMore ? ' (есть ещё)' : ''}
          </span>
          <MediaToggleGroup
            label="Вид библиотеки"
            options={[
              { value: 'grid', label: 'Сетка' },
              { value: 'list', label: 'Список' },
            ]}
            value={props.view}
            onChange={props.onViewChange}
          />
          {importButton}
        </div>
        <div className="media-row">
          <MediaToggleGroup
            label="Фильтр формата"
            options={[
              { value: 'all', label: 'Все' },
              { value: 'image', label: 'Фото', ariaLabel: 'Изображения' },
              { value: 'video', label: 'Видео' },
            ]}
            value={props.kindFilter}
            onChange={props.onKindFilter}
          />
          <span className="media-note">Медиапроект</span>
          <MediaListbox
            ariaLabel="Медиапроект"
            minWidth={240}
            options={[
              { value: '', label: 'Все медиапроекты' },
              ...props.projects.map((p) => ({ value: p.id, label: p.name ?? p.id })),
            ]}
            value={props.projectFilter}
            onValueChange={props.onProjectFilter}
          />
        </div>
        {assets.length === 0 ? (
          <div className="media-empty-note">
            <strong>По выбранным фильтрам ничего нет</strong>
            <p>
              Активен фильтр типа «{kindWord}»{props.projectFilter ? ' и выбран медиапроект' : ''}. Материалы вне
              фильтра не удалены.
            </p>
            <button
              type="button"
              className="media-btn"
              onClick={() => {
                props.onKindFilter('all');
                props.onProjectFilter('');
              }}
            >
              Сбросить фильтры
            </button>
          </div>
        ) : (
          <ul aria-label="Список материалов" className={props.view === 'list' ? 'media-grid is-list' : 'media-grid'}>
            {assets.map((asset) => {
              const url = props.previews[asset.id];
              const seconds = asset.kind === 'video' ? videoDuration(asset) : null;
              const title = assetTitle(asset);
              return (
                <li key={asset.id}>
                  <button
                    type="button"
                    aria-pressed={props.selectedId === asset.id}
                    onClick={() => props.onSelect(asset.id)}
                  >
                    {url ? (
                      asset.kind === 'video' ? (
                        <video src={url} preload="metadata" muted aria-hidden="true" />
                      ) : (
                        <img src={url} alt="" loading="lazy" />
                      )
                    ) : (
                      <span className="media-placeholder">{asset.kind === 'video' ? 'VIDEO' : 'IMAGE'}</span>
                    )}
                    {seconds !== null ? (
                      <span className="media-chip" aria-label={`Длительность: ${durationText(seconds, 'library')}`}>
                        {durationText(seconds, 'library')}
                      </span>
                    ) : null}
                    <span title={title}>{title}</span>
                    <span className="media-note">
                      {shortDate(asset.created_at)} {KIND_NAME[asset.kind]}
                    </span>
                  </button>
                </li>
              );
            })}
          </ul>
        )}
        {props.hasMore ? (
          <button type="button" className="media-btn" disabled={props.loadingMore} onClick={props.onLoadMore}>
            {props.loadingMore ? 'Загружаем…' : 'Показать ещё'}
          </button>
        ) : null}
      </div>
    );
  }
  return (
    <section role="group" aria-label="Библиотека материалов" className="media-library">
      {body}
    </section>
  );
}

// ---- preview -------------------------------------------------------------------------------------------------

export interface MediaPreviewProps {
  asset: MediaAsset;
  address: string | undefined;
  previewState: 'idle' | 'loading' | 'ready' | 'error';
  onLoadPreview: () => void;
  onDownload: () => void;
  onUseAsSource: () => void;
  onDelete: () => void;
  onClose: () => void;
  canUseAsSource?: boolean;
  sourceBlockReason?: string;
  deleting: boolean;
  downloading: boolean;
}

export function MediaPreview(props: MediaPreviewProps) {
  const { asset, address } = props;
  const expired = isExpired(asset);
  const [confirming, setConfirming] = useState(false);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const deleteRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (confirming) cancelRef.current?.focus();
  }, [confirming]);
  const word = KIND_NAME[asset.kind];
  const prompt = typeof asset.prompt === 'string' ? asset.prompt.trim() : '';
  let stage: ReactNode;
  if (expired) stage = <p>Файл больше недоступен</p>;
  else if (address)
    stage =
      asset.kind === 'video' ? (
        <MediaVideoPlayer address={address} label={assetTitle(asset)} />
      ) : (
        <img src={address} alt={prompt ? `${word}: ${prompt}` : word} />
      );
  else if (props.previewState === 'loading') stage = <p>Предпросмотр загружается…</p>;
  else {
    stage = (
      <div>
        <p>{props.previewState === 'error' ? 'Не удалось загрузить предпросмотр.' : 'Предпросмотр ещё не загружен.'}</p>
        <button
          type="button"
          className="media-btn"
          aria-label="Загрузить предпросмотр"
          title="Загрузить предпросмотр"
          onClick={props.onLoadPreview}
        >
          Показать
        </button>
      </div>
    );
  }
  const facts: Array<[string, string]> = [];
  const add = (label: string, value: unknown) => {
    if (typeof value === 'string' && value.trim() !== '') facts.push([label, value]);
  };
  add('Формат', asset.mime_type);
  add('Размер файла', fileSizeText(asset.file_size_bytes));
  add('Описание', prompt);
  add('Модель', asset.model_id || asset.model);
  add('Создано', fullTime(asset.created_at));
  add('Хранение', retentionText(asset.expires_at));
  const canUse = props.canUseAsSource !== false && !expired && !props.sourceBlockReason;
  return (
    <section role="region" aria-label="Просмотр материала" className="media-preview">
      <div className="media-row">
        <span className="media-chip">{word}</span>
        <h2 className="media-section-title">Просмотр материала</h2>
        <button type="button" className="media-btn" aria-label="Закрыть просмотр материала" onClick={props.onClose}>
          Закрыть
        </button>
      </div>
      <div className="media-preview__stage">{stage}</div>
      <div role="group" aria-label="Действия с материалом" className="media-row">
        {asset.kind === 'image' ? (
          <button
            type="button"
            className="media-btn"
            aria-label="Использовать изображение как исходник"
            title="Использовать как исходник"
            disabled={!canUse}
            onClick={props.onUseAsSource}
          >
            В запрос
          </button>
        ) : null}
        <button
          type="button"
          className="media-btn"
          disabled={props.downloading || !address || expired}
          onClick={props.onDownload}
        >
          {props.downloading ? 'Скачиваем…' : 'Скачать'}
        </button>
        {confirming ? (
          <div role="group" aria-label="Подтверждение удаления" className="media-row">
            <span>Удалить материал?</span>
            <button
              ref={cancelRef}
              type="button"
              className="media-btn"
              onClick={() => {
                setConfirming(false);
                queueMicrotask(() => deleteRef.current?.focus());
              }}
            >
              Отмена
            </button>
            <button type="button" className="media-btn" disabled={props.deleting} onClick={props.onDelete}>
              {props.deleting ? 'Удаляем…' : 'Удалить'}
            </button>
          </div>
        ) : (
          <button ref={deleteRef} type="button" className="media-btn" onClick={() => setConfirming(true)}>
            Удалить
          </button>
        )}
      </div>
      {props.sourceBlockReason && asset.kind === 'image' ? (
        <p role="alert" className="media-alert">
          {props.sourceBlockReason}
        </p>
      ) : null}
      <dl>
        {facts.map(([label, value]) => (
          <div key={label} className="media-fact">
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
    </section>
  );
}

// ---- drawers ------------------------------------------------------------------------------------------------

function MediaDrawer({
  label,
  onClose,
  opener,
  children,
}: {
  label: string;
  onClose: () => void;
  opener: RefObject<HTMLElement | null> | undefined;
  children: ReactNode;
}) {
  const panel = useRef<HTMLDivElement>(null);
  useDismiss(true, onClose);
  useModalKeys(true, panel, null, null, {
    opener: () => opener?.current ?? focusBeforeOverlay(),
    restoreAfterCommit: true,
  });
  return createPortal(
    <div
      className="media-drawer-backdrop"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div ref={panel} role="dialog" aria-modal="true" aria-label={label} className="media-drawer">
        {children}
      </div>
    </div>,
    document.body,
  );
}

function Json({ value }: { value: unknown }) {
  return <pre>{JSON.stringify(value, null, 2) ?? 'null'}</pre>;
}

export interface MediaHistoryDrawerProps {
  open: boolean;
  operations: MediaOperation[];
  details: Record<string, OperationDetails>;
  retryingId: string | null;
  onClose: () => void;
  onRetry: (op: MediaOperation) => void;
  retryReason: (op: MediaOperation) => string | null;
  onLoadDetail: (id: string, part: 'billing' | 'events') => void;
  opener?: RefObject<HTMLElement | null>;
  hasMore: boolean;
  loadingMore: boolean;
  onLoadMore: () => void;
}

function DetailLoader({
  label,
  detail,
  onLoad,
}: {
  label: string;
  detail: OperationDetails['billing'] | OperationDetails['events'];
  onLoad: () => void;
}) {
  const loading = detail !== undefined && 'loading' in detail;
  return (
    <div>
      <button type="button" className="media-btn" disabled={loading} onClick={onLoad}>
        {loading ? 'Загрузка…' : label}
      </button>
      {detail && 'error' in detail ? (
        <p role="alert" className="media-error">
          {detail.error}
        </p>
      ) : null}
    </div>
  );
}

const RAW = (value: unknown) => (typeof value === 'number' ? `${value} μUSD` : '—');

function HistoryCard({ op, props }: { op: MediaOperation; props: MediaHistoryDrawerProps }) {
  const detail = props.details[op.id] ?? {};
  const billing = detail.billing && 'value' in detail.billing ? detail.billing.value : undefined;
  const events = detail.events && 'value' in detail.events ? detail.events.value : undefined;
  const reason = op.retryable === true ? props.retryReason(op) : null;
  const tech: Array<[string, unknown]> = [
    ['ID операции', op.id],
    ['ID пространства', op.workspace_id],
    ['ID проекта', op.project_id],
    ['ID расчёта', op.quote_id],
    ['ID резерва', op.billing_reservation_id],
    ['Повтор операции', op.retry_of],
  ];
  return (
    <article className="media-card">
      <div className="media-row">
        <strong>{op.model || 'Модель не указана'}</strong>
        {op.kind === 'video' || op.kind === 'image' ? (
          <span className="media-chip">{op.kind === 'video' ? 'Видео' : 'Фото'}</span>
        ) : null}
        <span className="media-chip">{historyBadge(op.status)}</span>
      </div>
      <div>{operationTitle(op)}</div>
      <div className="media-row">
        <span className="media-chip">{costBadge(op, billing)}</span>
        <span className="media-note">{fullTime(op.created_at, '—')}</span>
      </div>
      <dl className="media-ledger">
        <dt>Создано</dt>
        <dd>{fullTime(op.created_at, '—')}</dd>
        <dt>Начато</dt>
        <dd>{fullTime(op.started_at, '—')}</dd>
        <dt>Завершено</dt>
        <dd>{fullTime(op.completed_at, '—')}</dd>
        {op.model_version ? (
          <>
            <dt>Версия модели</dt>
            <dd>{op.model_version}</dd>
          </>
        ) : null}
      </dl>
      {op.error && (op.error.code || op.error.message) ? (
        <p className="media-error">
          {op.error.code} {op.error.message}
        </p>
      ) : null}
      {op.retryable === true ? (
        <div>
          <button
            type="button"
            className="media-btn"
            disabled={reason !== null || props.retryingId === op.id}
            title={reason ?? undefined}
            onClick={() => props.onRetry(op)}
          >
            {props.retryingId === op.id ? 'Повторяем…' : 'Повторить'}
          </button>
          {reason ? <p className="media-note">{reason}</p> : null}
        </div>
      ) : null}
      <details>
        <summary>Технические сведения</summary>
        <dl className="media-ledger">
          {tech
            .filter(([, v]) => typeof v === 'string' && v !== '')
            .map(([label, v]) => (
              <div key={label} style={{ display: 'contents' }}>
                <dt>{label}</dt>
                <dd>{String(v)}</dd>
              </div>
            ))}
        </dl>
        <DetailLoader
          label="Загрузить оплату"
          detail={detail.billing}
          onLoad={() => props.onLoadDetail(op.id, 'billing')}
        />
        {billing ? (
          <dl className="media-ledger">
            <dt>Статус</dt>
            <dd>{billing.status ?? '—'}</dd>
            <dt>По расчёту</dt>
            <dd>{RAW(billing.quoted_microusd)}</dd>
            <dt>Зарезервировано</dt>
            <dd>{RAW(billing.reserved_microusd)}</dd>
            <dt>Списано</dt>
            <dd>{RAW(billing.settled_microusd)}</dd>
            <dt>Возвращено</dt>
            <dd>{RAW(billing.released_microusd)}</dd>
            <dt>Источники</dt>
            <dd>
              <Json value={billing.funding} />
            </dd>
          </dl>
        ) : null}
        <DetailLoader
          label="Загрузить события"
          detail={detail.events}
          onLoad={() => props.onLoadDetail(op.id, 'events')}
        />
        {events ? (
          events.length === 0 ? (
            <p className="media-note">Событий пока нет.</p>
          ) : (
            <ul>
              {events.slice(0, 50).map((e, i) => (
                <li key={e.id ?? i}>
                  {fullTime(e.created_at)} {e.type} {e.id}
                  <Json value={e.data} />
                </li>
              ))}
            </ul>
          )
        ) : null}
      </details>
    </article>
  );
}

export function MediaHistoryDrawer(props: MediaHistoryDrawerProps) {
  if (!props.open) return null;
  return (
    <MediaDrawer label="История генераций" onClose={props.onClose} opener={props.opener}>
      <div className="media-drawer__head">
        <span className="media-note">Media</span>
        <h2>История генераций</h2>
        <span className="media-chip" title="Всего операций">
          {props.operations.length}
        </span>
        <button
          type="button"
          className="media-btn"
          data-autofocus
          aria-label="Закрыть историю создания"
          onClick={props.onClose}
        >
          ×
        </button>
      </div>
      {props.operations.length === 0 ? (
        <p>Пока ничего не создавали</p>
      ) : (
        props.operations.map((op) => <HistoryCard key={op.id} op={op} props={props} />)
      )}
      {props.hasMore ? (
        <button type="button" className="media-btn" disabled={props.loadingMore} onClick={props.onLoadMore}>
          {props.loadingMore ? 'Загружаем…' : 'Показать ещё'}
        </button>
      ) : null}
    </MediaDrawer>
  );
}

export interface MediaBillingDrawerProps {
  open: boolean;
  summary: MediaBillingSummary | null;
  error: string;
  onClose: () => void;
  opener?: RefObject<HTMLElement | null>;
}

const NO_TOP_UP_TEXT = 'Пополнение из медиастудии пока недоступно: откройте раздел «Оплата» в аккаунте.';

function limitText(value: number | null): string {
  return value === null ? 'Без ограничений' : formatMicrousd(value);
}

function packageDate(value: unknown): string {
  if (typeof value !== 'string' || value === '') return 'Не предоставлено (Бессрочно)';
  const t = Date.parse(value);
  return Number.isNaN(t)
    ? value
    : new Date(t).toLocaleDateString('ru-RU', { day: 'numeric', month: 'long', year: 'numeric' });
}

export function MediaBillingDrawer(props: MediaBillingDrawerProps) {
  if (!props.open) return null;
  const { summary } = props;
  return (
    <MediaDrawer label="Оплата и тарифные лимиты" onClose={props.onClose} opener={props.opener}>
      <div className="media-drawer__head">
        <span className="media-note">Оплата</span>
        <h2>Оплата и тарифные лимиты</h2>
        <span className="media-chip">● Активен</span>
        <button type="button" className="media-btn" aria-label="Закрыть" onClick={props.onClose}>
          ×
        </button>
      </div>
      {props.error ? (
        <p role="alert" className="media-error">
          {props.error}
        </p>
      ) : null}
      <section className="media-card">
        <h3 className="media-section-title">Баланс</h3>
        {summary ? (
          <>
            <div className="media-row">
              <span>Текущий баланс</span>
              <span className="media-chip">● Активен</span>
            </div>
            <strong>{formatMicrousd(summary.balance.available_microusd)}</strong>
            <span className="media-note">Зарезервировано: {formatMicrousd(summary.balance.reserved_microusd)}</span>
            {/* No top-up route exists on this side: the button says so instead of doing nothing. */}
            <button type="button" className="media-btn" disabled title={NO_TOP_UP_TEXT}>
              Пополнить баланс
            </button>
            <p className="media-note">{NO_TOP_UP_TEXT}</p>
          </>
        ) : (
          <>
            <p>Данные баланса недоступны.</p>
            <p className="media-note">
              {props.error
                ? 'Причина показана выше: запрос к биллингу не прошёл.'
                : 'Сервис не вернул данные биллинга.'}
            </p>
          </>
        )}
      </section>
      <section className="media-card">
        <h3 className="media-section-title">Лимиты</h3>
        {summary ? (
          <dl className="media-ledger">
            <dt>Остаток на день</dt>
            <dd>{limitText(summary.limits.daily_remaining_microusd)}</dd>
            <dt>Остаток на месяц</dt>
            <dd>{limitText(summary.limits.monthly_remaining_microusd)}</dd>
          </dl>
        ) : (
          <p className="media-note">Данные о лимитах недоступны — сервис не вернул данные биллинга.</p>
        )}
      </section>
      <section className="media-card">
        <h3 className="media-section-title">Активные пакеты</h3>
        {summary && summary.packages.length > 0 ? (
          summary.packages.map((p, i) => (
            <div key={p.purchase_id ?? i} className="media-card">
              <div className="media-row">
                <strong>{p.class}</strong>
                <span className="media-chip">● Активен</span>
              </div>
              <dl className="media-ledger">
                <dt>Доступный номинал</dt>
                <dd>
                  {typeof p.allowance_available_microusd === 'number'
                    ? formatMicrousd(p.allowance_available_microusd)
                    : 'Без ограничений'}
                </dd>
                <dt>Зарезервированный номинал</dt>
                <dd>
                  {typeof p.allowance_reserved_microusd === 'number'
                    ? formatMicrousd(p.allowance_reserved_microusd)
                    : 'Не предоставлено ($0.00)'}
                </dd>
                <dt>Скидка</dt>
                <dd>
                  {typeof p.purchase_discount_percent === 'number'
                    ? `${p.purchase_discount_percent}%`
                    : 'Не предоставлено (Без скидки)'}
                </dd>
                <dt>Действует до</dt>
                <dd>{packageDate(p.expires_at)}</dd>
              </dl>
            </div>
          ))
        ) : (
          <>
            <span className="media-chip">○ Не подключён</span>
            <p className="media-note">Пакет не подключён (Активные пакеты недоступны)</p>
          </>
        )}
      </section>
    </MediaDrawer>
  );
}
