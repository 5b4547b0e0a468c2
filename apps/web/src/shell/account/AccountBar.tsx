// The account bar at the foot of the navigation rail: who is working, the balance, and the account menu
// with the cabinet (or sign-in for a guest), devices, settings and sign-out.
import { Suspense, useEffect, useRef, useState } from 'react';
import { IconButton, classNames } from '@quor/ui';
import { useActions, useSettings } from '../app-state/AppProvider';
import { FrameIcon } from '../frame/frameIcons';
import { usePopover } from '../panels/usePopover';
import { AccountPanel } from '../panels/lazyPanels';
import { NotificationNotice } from '../../companion/notifications/NotificationBridge';
import { barLetter, currencyOf, formatAmount, hasBalance } from './accountFormat';

export interface AccountBarProps {
  compact?: boolean;
  onOpenSettings: () => void;
  onOpenCompanion?: () => void;
  /** Replaceable for tests: the account snapshot request of the cabinet. */
  loadSnapshot?: () => Promise<unknown>;
}

export function accountBarTexts(
  email: string | null,
  balance: unknown,
): { label: string; title: string; name: string; balance: string | null } {
  const signed = email !== null && email.trim() !== '';
  const amount = hasBalance(balance) ? `Баланс ${formatAmount(balance.amount)} ${currencyOf(balance)}` : null;
  return signed
    ? { label: `Аккаунт ${email}: меню`, title: email, name: email, balance: amount }
    : {
        label: 'Гостевой режим: меню аккаунта',
        title: 'Гостевой режим: собственный API и локальные задачи',
        name: 'Гостевой режим',
        balance: amount,
      };
}

export function AccountBar({ compact = false, onOpenSettings, onOpenCompanion, loadSnapshot }: AccountBarProps) {
  const state = useSettings();
  const actions = useActions();
  const menu = usePopover<HTMLDivElement, HTMLButtonElement>();
  const [panelOpen, setPanelOpen] = useState(false);
  // The cabinet's module loads on its first opening and stays, so that it can play its exit.
  const [panelLoaded, setPanelLoaded] = useState(false);
  if (panelOpen && !panelLoaded) setPanelLoaded(true);
  const guest = state.authMode === 'guest' || !state.user;
  const email = guest ? null : (state.user?.email ?? '');
  const texts = accountBarTexts(email, state.balance);
  const frame = useRef(0);
  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  const pick = (run: () => void) => {
    menu.setOpen(false);
    run();
  };
  const closePanel = () => {
    setPanelOpen(false);
    frame.current = requestAnimationFrame(() => menu.triggerRef.current?.focus());
  };

  return (
    <div className={classNames('rail-account', 'account-bar', compact && 'rail-account--compact')}>
      <button
        ref={menu.triggerRef}
        type="button"
        className="account-bar__trigger quor-motion quor-press"
        aria-label={texts.label}
        aria-haspopup="menu"
        aria-expanded={menu.open}
        title={texts.title}
        onClick={() => menu.setOpen((o) => !o)}
      >
        <span className="rail-avatar rail-avatar--user" aria-hidden="true">
          {barLetter(email)}
        </span>
        {compact ? null : (
          <span className="rail-account__name">
            <span className="rail-account__title">{texts.name}</span>
            {texts.balance ? <span className="rail-account__sub">{texts.balance}</span> : null}
          </span>
        )}
      </button>
      {compact ? null : (
        <IconButton title="Настройки" onClick={onOpenSettings}>
          <FrameIcon name="settings" />
        </IconButton>
      )}
      {menu.open ? (
        <div ref={menu.rootRef} className="account-menu" role="menu" aria-label="Аккаунт">
          <div className="account-menu__head">{email ?? 'Гостевой режим'}</div>
          <NotificationNotice variant="inline" />
          {guest ? (
            <button
              type="button"
              role="menuitem"
              title="Гостевой режим и подключение аккаунта"
              onClick={() => pick(() => setPanelOpen(true))}
            >
              Войти
            </button>
          ) : (
            <button
              type="button"
              role="menuitem"
              title="Кабинет QuorBench"
              onClick={() => pick(() => setPanelOpen(true))}
            >
              Кабинет
            </button>
          )}
          {onOpenCompanion ? (
            <button
              type="button"
              role="menuitem"
              title="Устройства: подключить телефон"
              onClick={() => pick(onOpenCompanion)}
            >
              Устройства
            </button>
          ) : null}
          <button type="button" role="menuitem" onClick={() => pick(onOpenSettings)}>
            Настройки
          </button>
          {guest ? null : (
            <>
              <hr className="account-menu__separator" />
              <button type="button" role="menuitem" onClick={() => pick(actions.logout)}>
                Выйти
              </button>
            </>
          )}
        </div>
      ) : null}
      {panelLoaded ? (
        <Suspense fallback={null}>
          <AccountPanel open={panelOpen} onClose={closePanel} {...(loadSnapshot ? { loadSnapshot } : {})} />
        </Suspense>
      ) : null}
    </div>
  );
}
