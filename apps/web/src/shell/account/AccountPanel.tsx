// The account panel: the cabinet of a signed-in user (balance, usage, token packages, API key), or the
// guest note with the embedded sign-in form.
import { isObject } from '../../values';
import { useCallback, useEffect, useRef, useState } from 'react';
import { Button, Dialog, keepFocusWithin } from '@quor/ui';
import { useActions, useSettings } from '../app-state/AppProvider';
import { vendorApiClient } from '../services/api/vendor';
import { LoginScreen } from '../login-screen/LoginScreen';
import {
  asNumber,
  cabinetLetter,
  centsAmount,
  currencyOf,
  formatAmount,
  formatCount,
  hasBalance,
  modelBars,
  packageExpiry,
  packageMeter,
  packageUsageText,
  type BalanceValue,
  type ModelUsage,
  type TokenPackage,
  type UsageFigure,
} from './accountFormat';
import './account.css';

export const PACKAGES_SHOWN = 5;

export interface AccountPanelProps {
  open: boolean;
  onClose: () => void;
  /** The account snapshot request; the vendor client's by default. */
  loadSnapshot?: () => Promise<unknown>;
}

interface Snapshot {
  balance?: unknown;
  usage_current_month?: UsageFigure;
  token_packages?: unknown;
  api_key?: { name?: unknown; prefix?: unknown; monthly_tokens_used?: unknown };
  [field: string]: unknown;
}

interface UsageSummary {
  today?: UsageFigure;
  month?: UsageFigure;
  by_model?: unknown;
}

const defaultSnapshot = () => vendorApiClient().billing.snapshot();

function usageHint(f: UsageFigure | undefined): string {
  return `${formatCount(f?.requests)} запросов · $${formatAmount(f?.cost_usd ?? 0)}`;
}

function Figure({ label, value, hint }: { label: string; value: string; hint?: string }) {
  return (
    <div className="account-figure">
      <span className="account-figure__label">{label}</span>
      <span className="account-figure__value">{value}</span>
      {hint ? <span className="account-figure__hint">{hint}</span> : null}
    </div>
  );
}

export function AccountPanel({ open, onClose, loadSnapshot = defaultSnapshot }: AccountPanelProps) {
  const state = useSettings();
  const actions = useActions();
  if (state.authMode === 'guest' || !state.user) {
    return (
      <Dialog open={open} onClose={onClose} title="Гостевой режим" width={500} className="account-panel">
        <section className="account-guest" aria-label="Гостевое рабочее пространство">
          <div className="account-guest__note">
            <strong>Ваше локальное рабочее пространство</strong>
            <p>
              Задачи и история сохраняются на этом устройстве. Свой API подключается в Настройки → Провайдеры. Вход в
              аккаунт для этого не нужен.
            </p>
          </div>
          <LoginScreen embedded />
        </section>
      </Dialog>
    );
  }
  return (
    <Cabinet
      open={open}
      onClose={onClose}
      loadSnapshot={loadSnapshot}
      user={state.user}
      hubBalance={state.balance}
      hubUsage={state.usage}
      logout={actions.logout}
    />
  );
}

interface CabinetProps {
  open: boolean;
  onClose: () => void;
  loadSnapshot: () => Promise<unknown>;
  user: { id?: unknown; name?: unknown; email?: unknown; status?: unknown };
  hubBalance: unknown;
  hubUsage: unknown;
  logout: () => void;
}

function Cabinet({ open, onClose, loadSnapshot, user, hubBalance, hubUsage, logout }: CabinetProps) {
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [loading, setLoading] = useState(false);
  const [failed, setFailed] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const generation = useRef(0);
  const loadRef = useRef(loadSnapshot);
  loadRef.current = loadSnapshot;
  const accountId = typeof user.id === 'string' ? user.id : '';

  const load = useCallback(() => {
    const n = ++generation.current;
    setLoading(true);
    setFailed(false);
    loadRef.current().then(
      (reply) => {
        if (n !== generation.current) return;
        setSnapshot(isObject(reply) ? reply : null);
        setFailed(!isObject(reply));
        setLoading(false);
      },
      () => {
        if (n !== generation.current) return;
        setFailed(true);
        setLoading(false);
      },
    );
  }, []);

  useEffect(() => {
    if (!open) {
      // A reply that arrives after the panel closed is dropped.
      generation.current += 1;
      setLoading(false);
      return;
    }
    load();
  }, [open, accountId, load]);

  const snapshotBalance = hasBalance(snapshot?.balance) ? snapshot?.balance : null;
  const balance: BalanceValue | null = snapshotBalance ?? (hasBalance(hubBalance) ? hubBalance : null);
  const balanceFromSnapshotOnly = snapshotBalance !== null && !hasBalance(hubBalance);
  const summary: UsageSummary | null = isObject(hubUsage) ? hubUsage : null;
  const monthly = !summary && isObject(snapshot?.usage_current_month) ? snapshot?.usage_current_month : undefined;
  const packages: TokenPackage[] = Array.isArray(snapshot?.token_packages)
    ? (snapshot?.token_packages as TokenPackage[]).filter(isObject)
    : [];
  const showRetry = !loading && (failed || balance === null || summary === null);
  const currency = currencyOf(balance);
  const status =
    typeof user.status === 'string' && user.status !== '' ? (user.status === 'active' ? 'Активен' : user.status) : null;
  const name = typeof user.name === 'string' && user.name.trim() !== '' ? user.name : 'Аккаунт Plenara';
  const email = typeof user.email === 'string' && user.email.trim() !== '' ? user.email : 'Профиль недоступен';
  const byModel: ModelUsage[] = Array.isArray(summary?.by_model)
    ? (summary?.by_model as ModelUsage[]).filter(isObject)
    : [];
  const visiblePackages = expanded ? packages : packages.slice(0, PACKAGES_SHOWN);
  const hidden = packages.length - PACKAGES_SHOWN;

  // The button goes while the data loads: the focus it held moves to the panel, not to the page.
  const cabinet = useRef<HTMLElement>(null);
  const retryLoad = () => {
    load();
    keepFocusWithin(
      () => null,
      () => cabinet.current,
    );
  };
  const retry = showRetry ? (
    <Button size="sm" aria-label="Повторить запрос данных аккаунта" onClick={retryLoad}>
      Повторить
    </Button>
  ) : null;

  return (
    <Dialog open={open} onClose={onClose} title="Кабинет QuorBench" width={960} className="account-panel">
      {/* The panel itself takes the focus: its first button signs out, and a stray Enter must not. */}
      <section
        ref={cabinet}
        className="account-cabinet"
        aria-label="Аккаунт и использование"
        aria-busy={loading || undefined}
        tabIndex={-1}
        data-autofocus=""
      >
        <div className="account-identity">
          <span className="account-avatar" aria-hidden="true">
            {cabinetLetter(user.name, user.email)}
          </span>
          <div className="account-identity__text">
            <strong>{name}</strong>
            <span>{email}</span>
            {status ? <span className="account-status">{status}</span> : null}
          </div>
          <Button variant="ghost" onClick={logout}>
            Выйти из аккаунта
          </Button>
        </div>

        <div className="account-grid">
          <section className="account-section" aria-labelledby="account-balance">
            <h3 id="account-balance">Баланс</h3>
            {balance ? (
              <>
                <Figure label="Доступно" value={`${formatAmount(balance.amount)} ${currency}`} />
                <div className="account-figures">
                  <Figure
                    label="Зарезервировано"
                    value={`${centsAmount(balance.reserved_cents)} ${currency}`}
                    hint="Удержано под идущие запросы"
                  />
                  <Figure
                    label="Бонус"
                    value={`${centsAmount(balance.bonus_remaining_estimate_cents)} ${currency}`}
                    hint="Оценка остатка бонуса"
                  />
                </div>
                {balanceFromSnapshotOnly ? <p className="account-note">Баланс обновлён из аккаунта.</p> : null}
              </>
            ) : loading ? (
              <p className="account-note">Загрузка баланса…</p>
            ) : (
              <p className="account-note">Не удалось получить баланс. Попробуйте обновить данные аккаунта.</p>
            )}
            {retry}
          </section>

          <section className="account-section" aria-labelledby="account-usage">
            <h3 id="account-usage">Использование</h3>
            <p className="account-sub">Токены, запросы и расходы</p>
            {summary ? (
              <>
                <div className="account-figures">
                  <Figure
                    label="Сегодня"
                    value={`${formatCount(summary.today?.tokens)} токенов`}
                    hint={usageHint(summary.today)}
                  />
                  <Figure
                    label="За месяц"
                    value={`${formatCount(summary.month?.tokens)} токенов`}
                    hint={usageHint(summary.month)}
                  />
                </div>
                {byModel.length > 0 ? (
                  <>
                    <h4>По моделям</h4>
                    <ul className="account-models" aria-label="Использование по моделям">
                      {modelBars(byModel).map(({ entry, width }, i) => (
                        <li key={`${String(entry.model)}-${i}`} className="account-model">
                          <span
                            className="account-model__name"
                            title={typeof entry.model === 'string' ? entry.model : undefined}
                          >
                            {typeof entry.model === 'string' ? entry.model : ''}
                          </span>
                          <span className="account-model__bar">
                            <span className="account-model__fill" data-width={width} style={{ width: `${width}%` }} />
                          </span>
                          <span>{formatCount(entry.tokens)} токенов</span>
                          <span>${formatAmount(entry.cost_usd ?? 0)}</span>
                        </li>
                      ))}
                    </ul>
                  </>
                ) : null}
              </>
            ) : monthly ? (
              <>
                <Figure
                  label="За месяц"
                  value={`${formatCount(monthly.total_tokens)} токенов`}
                  hint={usageHint(monthly)}
                />
                <p className="account-note">Сводка за сегодня и разбивка по моделям сейчас недоступны.</p>
              </>
            ) : loading ? (
              <p className="account-note">Загрузка статистики…</p>
            ) : (
              <p className="account-note">Статистика использования сейчас недоступна.</p>
            )}
          </section>

          <section className="account-section" aria-labelledby="account-packages">
            <h3 id="account-packages">Пакеты токенов</h3>
            <p className="account-sub">
              {packages.length > 0 ? `Активных: ${packages.length}` : 'Активные лимиты и сроки'}
            </p>
            {snapshot ? (
              packages.length === 0 ? (
                <p className="account-note">Активных пакетов токенов нет.</p>
              ) : (
                <>
                  <ul className="account-packages">
                    {visiblePackages.map((p, i) => (
                      <li key={typeof p.id === 'string' ? p.id : i} className="account-package">
                        <div className="account-package__head">
                          <strong>{typeof p.package_name === 'string' ? p.package_name : ''}</strong>
                          <span>{packageExpiry(p.expires_at)}</span>
                        </div>
                        <meter min={0} max={1} value={packageMeter(p)} />
                        <div className="account-package__foot">
                          <span>{formatCount(p.tokens_available)} доступно</span>
                          <span>{packageUsageText(p)}</span>
                        </div>
                      </li>
                    ))}
                  </ul>
                  {hidden > 0 || expanded ? (
                    <Button size="sm" variant="ghost" onClick={() => setExpanded((e) => !e)}>
                      {expanded ? 'Свернуть список' : `Показать ещё ${hidden}`}
                    </Button>
                  ) : null}
                </>
              )
            ) : loading ? (
              <p className="account-note">Загрузка пакетов…</p>
            ) : (
              <p className="account-note">Пакеты токенов сейчас недоступны.</p>
            )}
          </section>

          {isObject(snapshot?.api_key) ? (
            <section className="account-section" aria-labelledby="account-key">
              <h3 id="account-key">API ключ</h3>
              <p className="account-sub">Для подключений и автоматизации</p>
              <p>{typeof snapshot.api_key.name === 'string' ? snapshot.api_key.name : ''}</p>
              <code>{typeof snapshot.api_key.prefix === 'string' ? snapshot.api_key.prefix : ''}…</code>
              <p className="account-note">
                {formatCount(asNumber(snapshot.api_key.monthly_tokens_used))} токенов за месяц
              </p>
            </section>
          ) : null}
        </div>
      </section>
    </Dialog>
  );
}
