// The help dialog over the workspace: the help content under a bar with the keyboard hint and "Закрыть".
import { useEffect, useId, useRef } from 'react';
import { createPortal } from 'react-dom';
import { Button, installStyle } from '@quor/ui';
import { focusBeforeOverlay } from '../panels/focusables';
import { onModalPush } from '../panels/overlayStacks';
import { useDismiss } from '../panels/useDismiss';
import { useModalKeys } from '../panels/useModalKeys';
import { HelpAboutContent, type UpdatePresenter } from './HelpAboutContent';

export { HelpAboutContent, NO_UPDATE_INFO, type UpdatePresenter } from './HelpAboutContent';

installStyle(
  'HelpAboutDialog:STYLES',
  `@layer legacy {
  .quor-help-dialog { position: fixed; inset: 0; z-index: var(--z-modal); display: flex; align-items: center; justify-content: center; padding: 24px; background: rgba(6, 7, 8, 0.62); }
  .quor-help-dialog__card {
    display: flex; flex-direction: column; width: min(600px, 100%); max-height: calc(100vh - 48px); overflow: hidden;
    border-radius: var(--r-xl); background: var(--surface-900); box-shadow: var(--shadow-overlay), inset 0 0 0 1px var(--line-1);
    animation: quor-help-in var(--duration-fast) var(--ease-out);
  }
  .quor-help-dialog__bar { display: flex; align-items: center; justify-content: space-between; gap: 12px; padding: 10px 14px 10px 20px; border-bottom: 1px solid var(--line-1); }
  .quor-help-dialog__hint { font-size: 12px; color: var(--ink-3); }
  .quor-help-dialog__body { padding: 20px 24px 24px; overflow-y: auto; }
  @keyframes quor-help-in { from { opacity: 0; transform: translateY(6px) scale(0.985); } }
  @media (prefers-reduced-motion: reduce) { .quor-help-dialog__card { animation: none; } }
}`,
);

export default function HelpAboutDialog({
  open,
  onClose,
  updates,
}: {
  open: boolean;
  onClose: () => void;
  updates?: UpdatePresenter | null;
}) {
  if (!open) return null;
  return <OpenHelp onClose={onClose} updates={updates ?? null} />;
}

function OpenHelp({ onClose, updates }: { onClose: () => void; updates: UpdatePresenter | null }) {
  const card = useRef<HTMLDivElement>(null);
  const titleId = `quor-help-about-${useId()}`;
  useDismiss(true, onClose);
  // The frame under it stays live: help only takes the focus and Tab.
  useModalKeys(true, card, null, null, { opener: focusBeforeOverlay, restoreAfterCommit: true, silence: false });
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  // Help gives way to a panel opened after it (the palette, a drawer): only the top overlay stays open. Subscribed
  // after help took the top of the stack, so every push it hears is another overlay's.
  useEffect(() => onModalPush(() => onCloseRef.current()), []);
  // In the body, above every stacking context of the frame.
  return createPortal(
    <div className="quor-help-dialog">
      <div ref={card} className="quor-help-dialog__card" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <div className="quor-help-dialog__bar">
          <span className="quor-help-dialog__hint">Esc — закрыть · Tab — по элементам окна</span>
          <Button variant="ghost" size="sm" data-autofocus="" onClick={onClose}>
            Закрыть
          </Button>
        </div>
        <div className="quor-help-dialog__body">
          <HelpAboutContent updates={updates} titleId={titleId} />
        </div>
      </div>
    </div>,
    document.body,
  );
}
