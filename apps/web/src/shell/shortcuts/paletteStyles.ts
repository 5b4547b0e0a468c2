// The palette's own rules, installed once per page. They sit in the legacy layer with the rest of the
// shell's element rules; the few that must beat the library's later overlay and dialog layer carry
// !important, which reverses the layer order for just those declarations.
import { installStyle } from '@quor/ui';

export const PALETTE_STYLE_KEY = 'CommandPalette:PALETTE_STYLES';

export const PALETTE_STYLES = `@layer legacy {
  .command-palette-overlay {
    position: fixed; inset: 0; z-index: var(--z-modal) !important; display: flex;
    align-items: flex-start !important; justify-content: center;
    padding: 16vh 24px 24px !important;
    background: color-mix(in srgb, var(--surface-950) 72%, transparent) !important;
  }
  .command-palette.quor-dialog {
    width: min(100%, 620px); max-height: min(560px, 76vh); overflow: hidden;
    background: var(--pop); border-radius: var(--r-xl); box-shadow: var(--shadow-pop);
    animation: quor-dialog-in var(--duration-base) var(--ease-out) !important;
  }
  .command-palette-overlay[data-state="closing"] .command-palette {
    pointer-events: none;
    animation: quor-dialog-out var(--duration-fast) var(--ease-inout) forwards !important;
  }
  .command-palette__search {
    display: flex; align-items: center; gap: 10px; padding: 12px 14px; border-bottom: 1px solid var(--line-0); color: var(--ink-3);
  }
  .command-palette__input {
    flex: 1; min-width: 0; height: 30px; border: 0; outline: none; background: transparent;
    color: var(--ink-0); font: 400 15px/22px var(--font-sans);
  }
  .command-palette__input::placeholder { color: var(--ink-4); }
  .command-palette__results { flex: 1; min-height: 0; overflow-y: auto; padding: 6px; }
  .command-palette__empty { padding: 18px 12px; color: var(--ink-3); text-align: center; }
  .command-palette__group + .command-palette__group { margin-top: 4px; }
  .command-palette__caption {
    padding: 8px 10px 4px; font: 600 11px/16px var(--font-sans); letter-spacing: .04em; text-transform: uppercase; color: var(--ink-4);
  }
  .command-palette__row {
    display: flex; align-items: center; gap: 10px; height: 38px; padding: 0 10px; border-radius: var(--r-sm);
    color: var(--ink-1); cursor: pointer;
  }
  .command-palette__row[aria-selected="true"] { background: var(--fill-1); color: var(--ink-0); }
  .command-palette__row-icon { display: inline-flex; color: var(--ink-3); }
  .command-palette__row[aria-selected="true"] .command-palette__row-icon { color: var(--accent-hi); }
  .command-palette__row-label { flex: 1; min-width: 0; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
  .command-palette__footer {
    display: flex; gap: 16px; padding: 8px 14px; border-top: 1px solid var(--line-0); color: var(--ink-4); font: var(--text-caption);
  }
  .command-palette__footer span { display: inline-flex; align-items: center; gap: 6px; }
  @media (prefers-reduced-motion: reduce) {
    .command-palette.quor-dialog,
    .command-palette-overlay[data-state="closing"] .command-palette { animation: none !important; }
  }
}`;

installStyle(PALETTE_STYLE_KEY, PALETTE_STYLES);
