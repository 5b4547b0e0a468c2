// Rules of the media workspace, installed once when any of its views loads.
import { installStyle } from '@quor/ui';

installStyle(
  'MediaWorkspace:MEDIA_STYLES',
  `@layer legacy {
  .media-ws { display: flex; flex-direction: column; height: 100%; min-height: 0; color: var(--ink-1); font-size: 13px; position: relative; }
  .media-ws > .media-ws__area { flex: 1 1 auto; }
  .media-ws__header { flex: 0 0 60px; display: flex; align-items: center; gap: 12px; padding: 0 16px; border-bottom: 1px solid var(--line-0); min-width: 0; }
  .media-ws__header.is-compact .media-ws__title { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); }
  .media-ws__dot { width: 8px; height: 8px; border-radius: 50%; background: var(--accent); animation: media-pulse 1.6s var(--ease-inout) infinite; }
  .media-ws__title h1 { margin: 0; font-size: 15px; font-family: var(--ff-display); }
  .media-ws__title p { margin: 0; color: var(--ink-3); font-size: 12px; }
  .media-ws__area { display: grid; grid-template-columns: 264px minmax(0, 1fr) auto; min-height: 0; position: relative; }
  .media-ws__area.is-hosted { grid-template-columns: minmax(0, 1fr) auto; }
  .media-ws__rail { border-right: 1px solid var(--line-0); min-height: 0; overflow: auto; }
  .media-ws__work { display: flex; flex-direction: column; min-width: 0; min-height: 0; }
  .media-ws__stage { flex: 1 1 auto; min-height: 0; overflow: auto; padding: 12px 16px; }
  .media-ws__panel { width: clamp(360px, 26vw, 440px); border-left: 1px solid var(--line-0); overflow: auto; min-height: 0; background: var(--gv-panel-solid, var(--surface-850)); }
  @media (min-width: 1440px) { .media-ws__area { grid-template-columns: 288px minmax(0, 1fr) auto; } }
  @media (max-width: 1279px) {
    .media-ws__area, .media-ws__area.is-hosted { grid-template-columns: minmax(0, 1fr); }
    .media-ws__rail { display: none; }
    .media-ws__panel { position: absolute; top: 0; right: 0; bottom: 0; width: min(440px, 92vw); z-index: var(--z-drawer); box-shadow: var(--shadow-panel); }
  }
  .media-bar { display: flex; align-items: center; gap: 8px; margin-left: auto; min-width: 0; position: relative; }
  .media-bar.is-compact button { min-width: 44px; }
  @media (max-width: 767px) { .media-bar.is-compact .media-bar__label { display: none; } .media-bar.is-compact button { width: 44px; height: 44px; } }
  .media-input { height: var(--h-sm, 28px); padding: 0 8px; border-radius: var(--r-md); border: 0; font: inherit; color: var(--ink-0); background: var(--fill-1); box-shadow: inset 0 0 0 1px var(--line-1); min-width: 0; }
  .media-btn { display: inline-flex; align-items: center; gap: 6px; height: var(--h-sm, 28px); padding: 0 10px; border: 0; border-radius: var(--r-md); font: inherit; font-size: 12px; color: var(--ink-1); background: var(--fill-1); box-shadow: inset 0 0 0 1px var(--line-1); cursor: pointer; white-space: nowrap; }
  .media-btn:hover:not(:disabled) { background: var(--fill-2); color: var(--ink-0); }
  .media-btn:disabled { opacity: var(--opacity-disabled, 0.5); cursor: default; }
  .media-btn--primary { background: var(--accent); color: var(--on-accent); box-shadow: none; }
  .media-btn[aria-pressed="true"], .media-btn.is-active { background: var(--accent-soft); color: var(--ink-0); box-shadow: inset 0 0 0 1px var(--accent-line); }
  .media-link { border: 0; background: none; padding: 0; font: inherit; color: var(--accent-hi, var(--accent)); cursor: pointer; text-decoration: underline; }
  .media-chip { display: inline-flex; align-items: center; gap: 4px; padding: 1px 6px; border-radius: var(--r-sm); background: var(--fill-1); color: var(--ink-2); font-size: 11px; white-space: nowrap; }
  .media-note { margin: 4px 0; color: var(--ink-3); font-size: 12px; }
  .media-alert { margin: 4px 0; color: var(--warn); font-size: 12px; }
  .media-error { margin: 4px 0; color: var(--bad); font-size: 12px; }
  .media-section-title { margin: 0 0 8px; font-size: 13px; font-weight: 600; color: var(--ink-0); }
  .media-empty-note strong { display: block; color: var(--ink-0); }
  .media-empty-note p { margin: 4px 0 0; color: var(--ink-3); }
  .media-picker, .media-listbox { position: relative; display: inline-flex; flex-direction: column; min-width: 0; }
  .media-picker__trigger, .media-listbox__trigger { display: inline-flex; align-items: center; gap: 6px; height: var(--h-sm, 28px); padding: 0 10px; border: 0; border-radius: var(--r-md); font: inherit; font-size: 12px; color: var(--ink-1); background: var(--fill-1); box-shadow: inset 0 0 0 1px var(--line-1); cursor: pointer; max-width: 100%; }
  .media-picker__trigger:disabled, .media-listbox__trigger:disabled { opacity: var(--opacity-disabled, 0.5); cursor: default; }
  .media-picker__popover { position: absolute; bottom: calc(100% + 6px); left: 0; z-index: var(--z-popover); width: 360px; max-height: 420px; overflow: auto; display: flex; flex-direction: column; gap: 6px; padding: 8px; border-radius: var(--r-lg); background: var(--surface-850, var(--surface-800)); box-shadow: var(--shadow-pop), inset 0 0 0 1px var(--line-1); }
  .media-picker__group-name { padding: 6px 6px 2px; color: var(--ink-3); font-size: 11px; text-transform: uppercase; }
  .media-picker__row { display: flex; flex-wrap: wrap; align-items: center; gap: 6px; padding: 6px; border-radius: var(--r-md); cursor: pointer; }
  .media-picker__row.is-active { background: var(--fill-2); }
  .media-picker__name { color: var(--ink-0); }
  .media-picker__id, .media-picker__price { color: var(--ink-3); font-size: 11px; }
  .media-picker__check { width: 12px; color: var(--accent); }
  .media-listbox__list { z-index: var(--z-popover); margin: 0; padding: 4px; list-style: none; overflow: auto; border-radius: var(--r-lg); background: var(--surface-850, var(--surface-800)); box-shadow: var(--shadow-pop), inset 0 0 0 1px var(--line-1); }
  .media-listbox__option { padding: 6px 8px; border-radius: var(--r-md); cursor: pointer; }
  .media-listbox__option.is-active { background: var(--fill-2); }
  .media-listbox__option[aria-selected="true"] { color: var(--ink-0); font-weight: 600; }
  .media-params, .media-facts { display: flex; flex-direction: column; gap: 10px; }
  .media-param { display: flex; flex-direction: column; gap: 4px; }
  .media-param__label { display: flex; align-items: center; gap: 6px; color: var(--ink-2); font-size: 12px; }
  .media-radios { display: grid; gap: 4px; }
  .media-radio { height: var(--h-sm, 28px); border: 0; border-radius: var(--r-md); font: inherit; font-size: 12px; background: var(--fill-1); color: var(--ink-1); box-shadow: inset 0 0 0 1px var(--line-1); cursor: pointer; }
  .media-radio[aria-checked="true"] { background: var(--accent-soft); color: var(--ink-0); box-shadow: inset 0 0 0 1px var(--accent-line); }
  .media-check { display: inline-flex; gap: 6px; align-items: center; }
  .media-fact { display: flex; justify-content: space-between; gap: 12px; padding: 4px 0; border-bottom: 1px solid var(--line-0); }
  .media-fact dt { color: var(--ink-3); }
  .media-fact dd { margin: 0; text-align: right; display: flex; flex-direction: column; }
  .media-tabs { display: flex; gap: 4px; }
  .media-turn { display: flex; flex-direction: column; gap: 8px; padding: 12px; margin-bottom: 12px; border-radius: var(--r-lg); background: var(--gv-card, var(--fill-0)); box-shadow: inset 0 0 0 1px var(--line-0); }
  .media-turn.is-selected { box-shadow: inset 0 0 0 1px var(--accent-line); }
  .media-chips { display: flex; flex-wrap: wrap; gap: 4px; }
  .media-tiles { display: grid; grid-template-columns: repeat(auto-fill, minmax(180px, 1fr)); gap: 8px; }
  .media-tile { display: flex; flex-direction: column; gap: 6px; padding: 8px; border-radius: var(--r-md); background: var(--fill-0); box-shadow: inset 0 0 0 1px var(--line-0); min-width: 0; }
  .media-tile img, .media-tile video, .media-preview img, .media-preview video, .media-grid img, .media-grid video { max-width: 100%; border-radius: var(--r-sm); display: block; }
  .media-progress { height: 4px; border-radius: 2px; background: var(--fill-2); overflow: hidden; }
  .media-progress > span { display: block; height: 100%; background: var(--accent); }
  .media-progress.is-unknown > span { width: 30%; animation: media-slide 1.2s var(--ease-inout) infinite; }
  .media-row { display: flex; flex-wrap: wrap; align-items: center; gap: 6px; }
  .media-grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(160px, 1fr)); gap: 8px; list-style: none; padding: 0; margin: 0; }
  .media-grid.is-list { grid-template-columns: 1fr; }
  .media-grid button { width: 100%; text-align: left; display: flex; flex-direction: column; gap: 4px; padding: 6px; border: 0; border-radius: var(--r-md); background: var(--fill-0); color: inherit; font: inherit; cursor: pointer; box-shadow: inset 0 0 0 1px var(--line-0); }
  .media-grid button[aria-pressed="true"] { box-shadow: inset 0 0 0 1px var(--accent-line); }
  .media-placeholder { display: grid; place-items: center; min-height: 90px; border-radius: var(--r-sm); background: var(--fill-1); color: var(--ink-3); font-size: 11px; letter-spacing: 0.1em; }
  .media-strip { border-top: 1px solid var(--line-0); padding: 8px 16px; }
  .media-request { border-top: 1px solid var(--line-0); padding: 8px 16px 12px; }
  .media-request.is-dragging { background: var(--accent-wash, var(--fill-1)); }
  .media-request textarea { width: 100%; min-height: 32px; max-height: 156px; resize: none; border: 0; background: transparent; color: var(--ink-0); font: inherit; font-size: 14px; outline: none; }
  .media-request__box { border-radius: var(--r-lg); padding: 8px; background: var(--fill-0); box-shadow: inset 0 0 0 1px var(--line-1); display: flex; flex-direction: column; gap: 6px; }
  .media-drawer-backdrop { position: fixed; inset: 0; z-index: var(--z-modal); background: rgba(6, 7, 8, 0.5); display: flex; justify-content: flex-end; }
  .media-drawer { width: min(480px, 100vw); height: 100%; overflow: auto; padding: 16px; background: var(--gv-panel-solid, var(--surface-850)); box-shadow: var(--shadow-overlay); display: flex; flex-direction: column; gap: 12px; }
  .media-drawer__head { display: flex; align-items: center; gap: 8px; }
  .media-drawer__head h2 { margin: 0; font-size: 15px; flex: 1; }
  .media-card { padding: 10px; border-radius: var(--r-md); background: var(--fill-0); box-shadow: inset 0 0 0 1px var(--line-0); display: flex; flex-direction: column; gap: 6px; }
  /* Floating over the library: opaque, so the page below does not show through its fields. */
  .media-project-form { background: var(--pop); box-shadow: var(--shadow-pop), inset 0 0 0 1px var(--line-1); }
  .media-card pre { white-space: pre-wrap; word-break: break-all; font-family: var(--ff-mono); font-size: 11px; margin: 0; }
  .media-rail { display: flex; flex-direction: column; gap: 8px; padding: 8px; min-height: 0; }
  .media-rail__list { display: flex; flex-direction: column; gap: 2px; }
  .media-rail__item { display: flex; flex-direction: column; align-items: flex-start; gap: 2px; padding: 6px 8px; border: 0; border-radius: var(--r-md); background: none; color: inherit; font: inherit; text-align: left; cursor: pointer; width: 100%; }
  .media-rail__item[aria-current="true"] { background: var(--fill-2); }
  .media-rail__group { color: var(--ink-3); font-size: 11px; margin: 8px 0 2px; }
  .media-rail.is-compact { align-items: center; }
  .media-live { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); }
  .media-banner { padding: 4px 16px; color: var(--ink-2); font-size: 12px; }
  .media-ledger { display: grid; grid-template-columns: 1fr auto; gap: 4px 12px; }
  @keyframes media-pulse { 50% { opacity: 0.35; } }
  @keyframes media-slide { from { transform: translateX(-100%); } to { transform: translateX(330%); } }
  @media (prefers-reduced-motion: reduce) { .media-ws *, .media-drawer * { animation: none !important; transition: none !important; } }
}`,
);
