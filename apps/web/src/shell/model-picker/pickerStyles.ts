// Rules of the model picker and the task controls, installed once when any of them loads.
import { installStyle } from '@quor/ui';

installStyle(
  'ModelPicker:MODEL_PICKER_STYLES',
  `@layer legacy {
  .quor-visually-hidden { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); white-space: nowrap; }
  .quor-model-picker { position: relative; display: inline-flex; flex-direction: column; min-width: 0; }
  .quor-model-picker__trigger, .quor-task-trigger {
    display: inline-flex; align-items: center; gap: 6px; height: var(--h-sm, 28px); padding: 0 10px; max-width: 100%;
    border: 0; border-radius: var(--r-md); font: inherit; font-size: 12px; color: var(--ink-1);
    background: var(--fill-1); box-shadow: inset 0 0 0 1px var(--line-1); cursor: pointer;
  }
  .quor-model-picker__trigger:hover, .quor-task-trigger:hover { background: var(--fill-2); color: var(--ink-0); }
  .quor-model-picker__trigger:disabled, .quor-task-trigger:disabled { opacity: var(--opacity-disabled, 0.5); cursor: default; }
  .quor-task-trigger.is-danger { color: var(--warn); box-shadow: inset 0 0 0 1px var(--warn-line); }
  .quor-task-trigger--warn { color: var(--warn); background: var(--warn-soft); box-shadow: inset 0 0 0 1px var(--warn-line); }
  .quor-model-picker__label, .quor-model-control__label { overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
  .quor-model-control { display: inline-flex; align-items: center; gap: 6px; min-width: 0; }
  .quor-model-popover {
    position: absolute; top: calc(100% + 6px); left: 0; z-index: var(--z-popover); display: flex; flex-direction: column; overflow: auto;
    padding: 8px; border-radius: var(--r-lg); background: var(--surface-850, var(--surface-800)); box-shadow: var(--shadow-pop), inset 0 0 0 1px var(--line-1);
    animation: quor-pick-in var(--duration-fast) var(--ease-out);
  }
  .quor-model-popover.is-above { top: auto; bottom: calc(100% + 6px); }
  .quor-model-popover[data-state="closing"], .quor-task-popover[data-state="closing"] { animation: quor-pick-out var(--duration-fast) var(--ease-out) forwards; pointer-events: none; }
  .quor-model-sheet {
    position: fixed; inset: 0; z-index: var(--z-modal-nested, 260); display: flex; align-items: center; justify-content: center;
    background: rgba(6, 7, 8, 0.62); animation: quor-pick-fade var(--duration-fast) var(--ease-out);
  }
  .quor-model-sheet[data-state="closing"] { animation: quor-pick-fade-out var(--duration-fast) var(--ease-out) forwards; pointer-events: none; }
  .quor-model-sheet__panel {
    display: flex; flex-direction: column; gap: 10px; max-height: min(720px, calc(100vh - 48px)); padding: 16px;
    border-radius: var(--r-xl); background: var(--surface-900); box-shadow: var(--shadow-overlay), inset 0 0 0 1px var(--line-1);
  }
  .quor-model-sheet__head { display: flex; align-items: flex-start; justify-content: space-between; gap: 12px; }
  .quor-model-sheet__title { margin: 0; font: var(--text-heading); color: var(--ink-0); }
  .quor-model-sheet__sub { margin: 2px 0 0; font-size: 12px; color: var(--ink-3); }
  .quor-model-sheet__tools { display: flex; gap: 8px; align-items: center; }
  .quor-model-sheet__tools .quor-input { flex: 1; }
  .quor-model-sheet__meta { display: flex; align-items: center; justify-content: space-between; gap: 8px; padding: 4px 2px; font-size: 12px; color: var(--ink-3); }
  .quor-model-sheet__scroll { overflow-y: auto; min-height: 0; }
  .quor-model-picker__refresh { display: inline-flex; align-items: center; gap: 4px; border: 0; background: none; color: var(--ink-2); font: inherit; font-size: 12px; cursor: pointer; }
  .quor-model-picker__refresh:disabled { opacity: var(--opacity-disabled, 0.5); }
  .quor-model-picker__notice { font-size: 12px; color: var(--ink-2); }
  .quor-model-picker__notice p { margin: 0 0 4px; }
  .quor-model-picker__notice [role="alert"] { color: var(--warn); }
  .quor-model-list__empty { display: flex; flex-direction: column; align-items: flex-start; gap: 8px; padding: 12px 8px; font-size: 13px; color: var(--ink-2); }
  .quor-model-list__empty p { margin: 0; }
  .quor-model-group { display: flex; flex-direction: column; }
  .quor-model-group__head { display: flex; justify-content: space-between; padding: 10px 8px 4px; font-size: 11px; letter-spacing: 0.04em; text-transform: uppercase; color: var(--ink-3); }
  .quor-model-row { display: flex; align-items: center; gap: 10px; padding: 7px 8px; border-radius: var(--r-md); cursor: pointer; font-size: 13px; color: var(--ink-1); }
  .quor-model-list.is-compact .quor-model-row { padding: 5px 8px; }
  .quor-model-row.is-active { background: var(--fill-1); color: var(--ink-0); }
  .quor-model-row.is-current .quor-model-row__label { color: var(--accent-hi); }
  .quor-model-row.is-unavailable { opacity: 0.6; cursor: not-allowed; }
  .quor-model-row__main { display: flex; flex-direction: column; flex: 1; min-width: 0; }
  .quor-model-row__label { display: flex; align-items: center; gap: 6px; overflow: hidden; white-space: nowrap; text-overflow: ellipsis; }
  .quor-model-row__tag { padding: 0 6px; border-radius: 999px; font-size: 10px; line-height: 16px; color: var(--ink-2); background: var(--fill-1); }
  .quor-model-row__tag.is-accent { color: var(--accent-hi); background: var(--accent-soft); }
  .quor-model-row__reason { font-size: 11px; color: var(--warn); }
  .quor-model-row__detail { font-size: 11px; color: var(--ink-3); }
  .quor-model-row__raw { font: var(--text-code); font-size: 11px; color: var(--ink-3); max-width: 40%; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
  .quor-model-row__check { color: var(--accent-hi); display: inline-flex; }
  .quor-model-row__mark { display: inline-flex; align-items: center; justify-content: center; width: 22px; height: 22px; border-radius: 6px; font-size: 11px; font-weight: 600; color: var(--ink-1); background: var(--fill-2); flex: none; }
  .quor-model-row__mark.is-anthropic { color: #e8a77d; } .quor-model-row__mark.is-openai { color: #9fe3c8; }
  .quor-model-row__mark.is-google { color: #8fb5ff; } .quor-model-row__mark.is-deepseek { color: #7ea2ff; } .quor-model-row__mark.is-qwen { color: #b9a2ff; }
  .quor-model-row__col { width: 76px; flex: none; text-align: right; font-size: 12px; color: var(--ink-2); font-variant-numeric: tabular-nums; }
  .quor-model-row__price { width: 112px; }
  .quor-model-row__star { display: inline-flex; border: 0; background: none; padding: 4px; color: var(--ink-3); cursor: pointer; border-radius: 6px; }
  .quor-model-row__star.is-on { color: #f4c25b; }
  .quor-task-popover {
    z-index: var(--z-popover); display: flex; flex-direction: column; gap: 10px; padding: 12px; overflow-y: auto;
    border-radius: var(--r-lg); background: var(--surface-850, var(--surface-800)); box-shadow: var(--shadow-pop), inset 0 0 0 1px var(--line-1);
    animation: quor-pick-in var(--duration-fast) var(--ease-out);
  }
  .quor-task-popover__head { display: flex; align-items: center; justify-content: space-between; font-weight: 600; color: var(--ink-0); }
  .quor-task-popover__note { margin: 0; font-size: 12px; color: var(--ink-3); }
  .quor-access-list, .quor-agent-list { display: flex; flex-direction: column; gap: 2px; }
  .quor-agent-list { max-height: 220px; overflow-y: auto; }
  .quor-access-option, .quor-agent-row {
    display: flex; align-items: flex-start; gap: 10px; width: 100%; padding: 8px; border: 0; border-radius: var(--r-md);
    background: none; color: var(--ink-1); font: inherit; text-align: left; cursor: pointer;
  }
  .quor-access-option:hover, .quor-agent-row:hover, .quor-agent-row.is-active, .quor-access-option:focus-visible { background: var(--fill-1); }
  .quor-access-option:disabled, .quor-agent-row:disabled { opacity: var(--opacity-disabled, 0.5); cursor: not-allowed; }
  .quor-access-option.is-current .quor-access-option__label { color: var(--accent-hi); }
  .quor-access-option__text { display: flex; flex-direction: column; gap: 2px; flex: 1; min-width: 0; }
  .quor-access-option__label { font-size: 13px; font-weight: 500; }
  .quor-access-option__desc { font-size: 12px; line-height: 17px; color: var(--ink-3); }
  .quor-task-settings__field { display: flex; flex-direction: column; gap: 6px; margin: 0; padding: 0; border: 0; min-width: 0; }
  .quor-full-access { display: flex; flex-direction: column; gap: 12px; font-size: 13px; line-height: 20px; color: var(--ink-1); }
  .quor-full-access p { margin: 0; }
  .quor-full-access__consent { display: flex; gap: 10px; align-items: flex-start; padding: 10px 12px; border-radius: var(--r-md); background: var(--warn-soft); box-shadow: inset 0 0 0 1px var(--warn-line); cursor: pointer; }
  .quor-full-access__consent input { margin-top: 3px; }
  .quor-full-access__actions { display: flex; justify-content: flex-end; gap: 8px; }
  @keyframes quor-pick-in { from { opacity: 0; transform: translateY(-4px); } }
  @keyframes quor-pick-out { to { opacity: 0; transform: translateY(-4px); } }
  @keyframes quor-pick-fade { from { opacity: 0; } }
  @keyframes quor-pick-fade-out { to { opacity: 0; } }
  @media (prefers-reduced-motion: reduce) {
    .quor-model-popover, .quor-model-sheet, .quor-task-popover, .quor-model-popover[data-state="closing"],
    .quor-task-popover[data-state="closing"], .quor-model-sheet[data-state="closing"] { animation: none !important; }
  }
}`,
);
