// The look shared by the update banner and the restart notice.
import { installStyle } from '@quor/ui';

installStyle(
  'UpdateBanner:STYLES',
  `@layer legacy {
  .update-banner { position: fixed; top: 68px; right: 16px; z-index: calc(var(--z-modal, 230) - 10); display: flex; flex-direction: column; gap: 8px; width: min(420px, calc(100vw - 32px)); padding: 12px 14px; border-radius: var(--r-lg); background: var(--surface-900); box-shadow: var(--shadow-overlay), inset 0 0 0 1px var(--line-1); font-size: 13px; color: var(--ink-1); }
  /* Above the drawers, below every modal dialog: a dialog the user opened is never covered by a notice. */
  .update-banner.restart-notice { top: auto; bottom: 16px; }
  .update-banner-head { display: flex; align-items: center; justify-content: space-between; gap: 8px; }
  .update-banner-headline { font-weight: 600; color: var(--ink-0); }
  .update-banner-body { margin: 0; white-space: pre-wrap; line-height: 19px; }
  .update-banner-notes { margin: 0; padding: 8px 10px; border-radius: var(--r-md); background: var(--fill-1); white-space: pre-wrap; }
  .update-banner-actions { display: flex; flex-wrap: wrap; gap: 6px; }
  .update-banner-meta, .update-banner-hint { margin: 0; font-size: 12px; color: var(--ink-3); }
  .update-banner-command-block { display: flex; flex-direction: column; gap: 4px; }
  .update-banner-command { margin: 0; padding: 6px 8px; border-radius: var(--r-sm); background: var(--fill-1); font-family: var(--font-mono); font-size: 12px; white-space: pre-wrap; word-break: break-all; user-select: all; }
  .update-banner-path-code { font-family: var(--font-mono); word-break: break-all; }
  .update-banner-link { color: var(--accent-hi); }
  .restart-notice-error { color: var(--bad); }
}`,
);
