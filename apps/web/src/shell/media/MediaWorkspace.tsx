// The shell's media surface: its frame, the hosted rail and header bar, the thread or library, the activity
// strip, the request line, the side panel, the drawers and the live region.
import { useRef } from 'react';
import { createPortal } from 'react-dom';
import { classNames, Skeleton } from '@quor/ui';
import { useMediaQuery } from '../frame/frameHooks';
import { displayKind, modelForIntent, modelInputLines, sourceInputVerdict } from './mediaModels';
import { MediaBillingDrawer, MediaHistoryDrawer, MediaLibrary, MediaPreview } from './MediaLibraryViews';
import {
  MediaActivityStrip,
  MediaHeaderBar,
  MediaModeBar,
  MediaRail,
  MediaRequestLine,
  MediaSidePanel,
  MediaThread,
} from './MediaWorkspaceViews';
import { MediaWorkspaceContext, useMediaWorkspaceModel, type MediaWorkspaceProps } from './useMediaWorkspace';
import { MEDIA_BAR_HOST_QUERY, retryReason } from './workspaceLogic';
import type { MediaKind } from './mediaApi';
import './mediaStyles';

export type { MediaWorkspaceProps } from './useMediaWorkspace';
export {
  canRequestQuote,
  defaultPanelOpen,
  mergeOperations,
  operationForDraft,
  resolveWorkspaceId,
  assetFromUploadComplete,
  fieldLabel,
  MEDIA_BAR_HOST_QUERY,
  PANEL_COLUMN_QUERY,
} from './workspaceLogic';
export { modelForIntent, modelInputLines } from './mediaModels';

const ACCEPTED_FILES = 'image/*,video/*';

function PreparationView({ error, banner, onRetry }: { error: string | null; banner: string; onRetry: () => void }) {
  if (error !== null) {
    return (
      <div className="media-ws__stage" role="alert">
        <h2 className="media-section-title">Не удалось подготовить медиатеку</h2>
        <p className="media-error">{error}</p>
        <button type="button" className="media-btn" onClick={onRetry}>
          Повторить
        </button>
      </div>
    );
  }
  return (
    <div className="media-ws__area is-hosted" aria-busy="true">
      <div className="media-ws__work">
        <div className="media-ws__stage">
          <p role="status">Подготавливаем медиатеку…</p>
          {banner ? <p className="media-note">{banner}</p> : null}
          {[0, 1, 2].map((i) => (
            <Skeleton key={i} shape="block" />
          ))}
        </div>
        <div className="media-request">
          <Skeleton shape="line" />
        </div>
      </div>
    </div>
  );
}

export function MediaWorkspace(props: MediaWorkspaceProps) {
  const model = useMediaWorkspaceModel(props);
  const { state, actions, derived } = model;
  const wideBar = useMediaQuery(MEDIA_BAR_HOST_QUERY);
  const files = useRef<HTMLInputElement>(null);
  const asSource = useRef(false);
  const historyOpener = useRef<HTMLButtonElement | null>(null);
  const billingOpener = useRef<HTMLButtonElement | null>(null);

  const openFiles = (source: boolean) => {
    asSource.current = source;
    files.current?.click();
  };
  const rememberHistory = (el: HTMLButtonElement | null) => {
    if (el) historyOpener.current = el;
  };
  const rememberBilling = (el: HTMLButtonElement | null) => {
    if (el) billingOpener.current = el;
  };

  const ready = state.preparing === 'ready';
  const hostedBar = props.headerHost && wideBar;
  const bar = (
    <MediaHeaderBar
      compact={!hostedBar && props.headerHost !== undefined}
      openFiles={() => openFiles(false)}
      historyButton={rememberHistory}
      billingButton={rememberBilling}
    />
  );
  // A failed preparation has no list to wait for: the main area shows the failure and its retry, so the
  // rail keeps no placeholders.
  const rail = ready ? (
    <MediaRail
      compact={Boolean(props.railHost && props.railCompact)}
      onExpand={props.onExpandRail}
      historyOpener={rememberHistory}
    />
  ) : state.preparing === 'loading' ? (
    <div className="media-rail" aria-hidden="true">
      <Skeleton shape="line" />
      <Skeleton shape="line" />
    </div>
  ) : null;

  const needle = state.search.trim().toLowerCase();
  const shownAssets = needle
    ? state.assets.filter((a) => [a.prompt ?? '', a.id, a.kind].join(' ').toLowerCase().includes(needle))
    : state.assets;
  const selectedAsset = state.selectedAssetId
    ? (state.assets.find((a) => a.id === state.selectedAssetId) ?? null)
    : null;
  const creation = (intent: MediaKind) => {
    const candidate = modelForIntent(state.models, state.modelId, intent);
    return modelInputLines(
      sourceInputVerdict({ sourceCount: state.sources.length, model: candidate, intent }),
      candidate,
      intent,
    );
  };
  const imageLines = creation('image');
  const videoLines = creation('video');
  const videoModel = modelForIntent(state.models, state.modelId, 'video');
  const useSourceBlock = videoModel
    ? modelInputLines(
        sourceInputVerdict({ sourceCount: state.sources.length + 1, model: videoModel, intent: 'video' }),
        videoModel,
        'video',
      ).block
    : '';

  const stage =
    state.mode === 'library' ? (
      selectedAsset ? (
        <MediaPreview
          asset={selectedAsset}
          address={derived.previewUrls[selectedAsset.id]}
          previewState={state.previewState}
          onLoadPreview={() => void actions.loadPreview(selectedAsset.id)}
          onDownload={() => void actions.download(selectedAsset)}
          onUseAsSource={() => actions.useAsSource(selectedAsset)}
          onDelete={() => void actions.deleteAsset(selectedAsset)}
          onClose={actions.closeViewer}
          sourceBlockReason={useSourceBlock}
          deleting={state.deletingId === selectedAsset.id}
          downloading={state.downloadingId === selectedAsset.id}
        />
      ) : (
        <MediaLibrary
          assets={shownAssets}
          state={state.libraryState}
          error={state.libraryError}
          selectedId={state.selectedAssetId}
          kindFilter={state.kindFilter}
          projectFilter={state.projectFilter}
          projects={state.projects}
          onSelect={actions.selectAsset}
          onKindFilter={actions.setKindFilter}
          onProjectFilter={actions.setProjectFilter}
          onCreate={actions.createFromLibrary}
          onImport={() => openFiles(false)}
          onLoadMore={() => void actions.loadMoreAssets()}
          importing={state.uploading}
          canImport={ready && state.mediaWorkspaceId !== ''}
          hasMore={state.libraryHasMore}
          loadingMore={state.libraryLoadingMore}
          previews={derived.previewUrls}
          view={state.libraryView}
          onViewChange={actions.setLibraryView}
          offerImage={state.models.some((m) => displayKind(m) === 'image')}
          offerVideo={state.models.some((m) => displayKind(m) === 'video')}
          blockReasons={{ image: imageLines.block, video: videoLines.block }}
          cautions={{ image: imageLines.caution, video: videoLines.caution }}
        />
      )
    ) : (
      <MediaThread openFiles={() => openFiles(false)} />
    );

  return (
    <MediaWorkspaceContext.Provider value={model}>
      <div className="media-ws" data-panel="media">
        {hostedBar ? (
          createPortal(bar, props.headerHost!)
        ) : (
          <header className={classNames('media-ws__header', props.headerHost !== undefined && 'is-compact')}>
            {props.headerHost === undefined ? <span className="media-ws__dot" aria-hidden="true" /> : null}
            <div className="media-ws__title">
              <h1>Медиастудия</h1>
              <p>Запрос, модель и результат — один тред фото и видео.</p>
            </div>
            {bar}
          </header>
        )}
        {props.railHost && rail ? createPortal(rail, props.railHost) : null}
        {state.preparing === 'error' ? (
          <PreparationView error={state.prepError} banner={state.banner} onRetry={actions.preparationRetry} />
        ) : state.preparing === 'loading' ? (
          <PreparationView error={null} banner={state.banner} onRetry={actions.preparationRetry} />
        ) : (
          <div className={classNames('media-ws__area', props.railHost && 'is-hosted')}>
            {props.railHost ? null : <div className="media-ws__rail">{rail}</div>}
            <div className="media-ws__work">
              <MediaModeBar />
              <div className="media-ws__stage">{stage}</div>
              <MediaActivityStrip />
              <MediaRequestLine fileInput={openFiles} />
            </div>
            {state.panelOpen ? <MediaSidePanel billingOpener={rememberBilling} /> : null}
          </div>
        )}
        <div className="media-live" role="status" aria-live="polite">
          {[state.banner, state.historyError, state.uploadError].filter(Boolean).join(' ')}
        </div>
        {state.banner ? <p className="media-banner">{state.banner}</p> : null}
        <input
          ref={files}
          type="file"
          accept={ACCEPTED_FILES}
          hidden
          aria-hidden="true"
          tabIndex={-1}
          data-media-files=""
          onChange={(event) => {
            const file = event.target.files?.[0];
            event.target.value = '';
            if (file) void actions.upload(file, asSource.current);
          }}
        />
        <MediaHistoryDrawer
          open={state.historyOpen}
          operations={state.operations}
          details={state.details}
          retryingId={state.retryingId}
          onClose={() => actions.openHistory(false)}
          onRetry={(op) => void actions.retryWithInput(op)}
          retryReason={(op) => retryReason(op, state.models, state.catalogState === 'ready')}
          onLoadDetail={(id, part) => void actions.loadDetail(id, part)}
          opener={historyOpener}
          hasMore={state.historyHasMore}
          loadingMore={state.historyLoadingMore}
          onLoadMore={() => void actions.loadMoreHistory()}
        />
        <MediaBillingDrawer
          open={state.billingOpen}
          summary={state.billing}
          error={state.billingError}
          onClose={() => actions.openBilling(false)}
          opener={billingOpener}
        />
      </div>
    </MediaWorkspaceContext.Provider>
  );
}

export default MediaWorkspace;
