// The phone screens' style sheet, registered once with the shell's style registry. While the shell's scanner runs
// in windowed mode the camera shows behind the page, so every background in its way turns transparent.
import { installStyle } from '@quor/ui';

const PHONE_STYLES = `
.cm-root { min-height: 100dvh; box-sizing: border-box; padding: var(--cm-safe-top) var(--cm-safe-right) var(--cm-safe-bottom) var(--cm-safe-left);
  background: var(--bg, #0f1113); color: var(--fg, #e8eaed); font: 15px/1.45 var(--font-sans, system-ui, sans-serif); }
.cm-root.cm-loading { display: grid; place-content: center; justify-items: center; gap: 12px; }
.cm-shell { display: flex; flex-direction: column; gap: 12px; max-width: 640px; margin: 0 auto; }
.cm-appbar { display: flex; align-items: center; gap: 8px; }
.cm-brand { font-weight: 700; }
.cm-tag { font-size: 12px; padding: 1px 8px; border-radius: 999px; background: var(--accent-soft, #23324a); }
.cm-appbar > button { margin-left: auto; }
.cm-scroll { display: flex; flex-direction: column; gap: 12px; overflow-y: auto; }
.cm-status { display: flex; flex-wrap: wrap; gap: 6px 12px; font-size: 13px; }
.cm-status-connection[data-fresh="true"] { color: var(--good, #5bd39a); }
.cm-muted { color: var(--muted, #9aa3ad); font-size: 13px; margin: 4px 0; }
.cm-hint { padding: 8px 10px; border-radius: 8px; background: var(--panel, #1a1d21); margin: 0; }
.cm-warnings { margin: 0; padding-left: 18px; color: var(--warn, #f0b35a); font-size: 13px; }
.cm-failure { border: 1px solid var(--bad, #e5646b); border-radius: 10px; padding: 10px 12px; }
.cm-failure h3 { margin: 0 0 4px; font-size: 15px; }
.cm-section, .cm-header { border-radius: 10px; padding: 10px 12px; background: var(--panel, #1a1d21); }
.cm-section h3, .cm-header h2 { margin: 0 0 6px; font-size: 15px; }
.cm-eyebrow { margin: 0; font-size: 12px; text-transform: uppercase; letter-spacing: .04em; color: var(--muted, #9aa3ad); }
.cm-state { margin: 2px 0; font-weight: 600; }
.cm-progress { width: 100%; height: 6px; }
.cm-row { display: flex; flex-wrap: wrap; align-items: center; gap: 8px; margin-top: 8px; }
.cm-decisions, .cm-notices, .cm-pending, .cm-steps { list-style: none; margin: 0; padding: 0; display: grid; gap: 8px; }
.cm-decision { border: 1px solid var(--line, #2a2f36); border-radius: 8px; padding: 8px 10px; }
.cm-decision-head { display: flex; gap: 8px; font-size: 12px; color: var(--muted, #9aa3ad); }
.cm-decision-label { margin: 4px 0; font-weight: 600; word-break: break-word; }
.cm-result { margin: 6px 0 0; font-size: 13px; }
.cm-notices li { display: flex; justify-content: space-between; gap: 8px; align-items: center; padding: 6px 10px; border-radius: 8px; background: var(--panel, #1a1d21); }
.cm-pending li { display: grid; gap: 2px; }
.cm-field { display: grid; gap: 4px; font-size: 13px; }
.cm-field textarea, .cm-field input { font: inherit; padding: 8px; border-radius: 8px; border: 1px solid var(--line, #2a2f36); background: transparent; color: inherit; }
.cm-composer { position: sticky; bottom: 0; padding: 10px 12px calc(10px + var(--cm-safe-bottom-bar)); border-radius: 10px; background: var(--panel, #1a1d21); }
.cm-counter { font-size: 12px; color: var(--muted, #9aa3ad); margin-right: auto; }
.cm-code { font-size: 28px; font-variant-numeric: tabular-nums; letter-spacing: .08em; margin: 4px 0; }
.cm-code-label { margin: 8px 0 0; font-size: 12px; color: var(--muted, #9aa3ad); }
.cm-answer-doc pre, .cm-diff, .cm-detail { overflow-x: auto; white-space: pre-wrap; font-size: 12px; padding: 8px; border-radius: 6px; background: rgba(0,0,0,.25); }
.cm-answer-doc h5 { font-size: 14px; margin: 8px 0 4px; }
.cm-answer-doc h4 { font-size: 16px; margin: 8px 0 4px; }
.cm-answer-doc blockquote { margin: 4px 0; padding-left: 10px; border-left: 3px solid var(--line, #2a2f36); }
.cm-usage { display: grid; grid-template-columns: auto 1fr; gap: 2px 12px; margin: 0; }
.cm-usage dd { margin: 0; }
.cm-sheet-backdrop { position: fixed; inset: 0; background: rgba(0,0,0,.55); display: flex; align-items: flex-end; justify-content: center; }
.cm-sheet { width: min(640px, 100%); max-height: 85dvh; overflow-y: auto; box-sizing: border-box; padding: 16px var(--cm-safe-right) var(--cm-safe-bottom) var(--cm-safe-left);
  border-radius: 14px 14px 0 0; background: var(--bg, #0f1113); display: grid; gap: 8px; }
.cm-options { display: flex; flex-wrap: wrap; gap: 8px; }
html[data-cm-scanning="true"], html[data-cm-scanning="true"] body, html[data-cm-scanning="true"] #root,
html[data-cm-scanning="true"] .cm-root, html[data-cm-scanning="true"] .cm-shell, html[data-cm-scanning="true"] .cm-scroll,
html[data-cm-scanning="true"] .cm-pairing { background: transparent !important; }
`;

export function injectPhoneStyles(): void {
  installStyle('CompanionRoot:PHONE_STYLES', PHONE_STYLES);
}
