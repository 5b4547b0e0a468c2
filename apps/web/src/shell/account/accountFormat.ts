// Numbers, letters and bars of the account views, formatted for Russian.

export interface BalanceValue {
  amount?: unknown;
  currency?: unknown;
  reserved_cents?: unknown;
  bonus_remaining_estimate_cents?: unknown;
}

export interface UsageFigure {
  tokens?: unknown;
  total_tokens?: unknown;
  requests?: unknown;
  cost_usd?: unknown;
}

export interface ModelUsage {
  model?: unknown;
  tokens?: unknown;
  cost_usd?: unknown;
}

export interface TokenPackage {
  id?: unknown;
  package_name?: unknown;
  expires_at?: unknown;
  tokens_available?: unknown;
  tokens_used?: unknown;
  tokens_reserved?: unknown;
}

interface AccountFormats {
  amount: Intl.NumberFormat;
  count: Intl.NumberFormat;
  date: Intl.DateTimeFormat;
}
let formats: AccountFormats | undefined;

// Built when first used, not at load: each formatter loads the locale's data, and this module is part of the
// welcome screen's start, which shows no figure.
function accountFormats(): AccountFormats {
  return (formats ??= {
    amount: new Intl.NumberFormat('ru-RU', { maximumFractionDigits: 2 }),
    count: new Intl.NumberFormat('ru-RU', { maximumFractionDigits: 0 }),
    date: new Intl.DateTimeFormat('ru-RU', { day: 'numeric', month: 'long', year: 'numeric' }),
  });
}

export function asNumber(value: unknown): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'string' && value.trim() !== '' && /^[-+]?\d*\.?\d+(e[-+]?\d+)?$/i.test(value.trim())) {
    const n = Number(value.trim());
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

/** An amount or cost: a number or numeric text with at most 2 decimals; any other text unchanged. */
export function formatAmount(value: unknown): string {
  const n = asNumber(value);
  if (n !== null) return accountFormats().amount.format(n);
  return typeof value === 'string' ? value : '';
}

/** A count of tokens or requests, without decimals; 0 when absent. */
export function formatCount(value: unknown): string {
  return accountFormats().count.format(asNumber(value) ?? 0);
}

export function centsAmount(value: unknown): string {
  return accountFormats().amount.format((asNumber(value) ?? 0) / 100);
}

export function currencyOf(balance: BalanceValue | null): string {
  return typeof balance?.currency === 'string' && balance.currency.trim() !== '' ? balance.currency : 'USD';
}

export function hasBalance(balance: unknown): balance is BalanceValue {
  return balance !== null && typeof balance === 'object' && !Array.isArray(balance);
}

/** "до {date}", or "Без срока" without a readable expiry. */
export function packageExpiry(expiresAt: unknown): string {
  if (typeof expiresAt !== 'string' || expiresAt.trim() === '') return 'Без срока';
  const at = Date.parse(expiresAt);
  return Number.isNaN(at) ? 'Без срока' : `до ${accountFormats().date.format(at)}`;
}

/** The used share of a package, reserved tokens included; 0 for an empty package. */
export function packageMeter(p: TokenPackage): number {
  const available = asNumber(p.tokens_available) ?? 0;
  const used = asNumber(p.tokens_used) ?? 0;
  const reserved = asNumber(p.tokens_reserved) ?? 0;
  const total = available + used + reserved;
  if (total <= 0) return 0;
  return Math.min(1, (used + reserved) / total);
}

export function packageUsageText(p: TokenPackage): string {
  const reserved = asNumber(p.tokens_reserved) ?? 0;
  const used = `${formatCount(p.tokens_used)} использовано`;
  return reserved !== 0 ? `${used} · ${formatCount(reserved)} в резерве` : used;
}

/** Bar widths in per cent of the largest of the first six models: at least 4, all 0 when the largest is 0. */
export function modelBars(entries: readonly ModelUsage[]): { entry: ModelUsage; width: number }[] {
  const shown = entries.slice(0, 6);
  const max = Math.max(0, ...shown.map((e) => asNumber(e.tokens) ?? 0));
  return shown.map((entry) => {
    if (max <= 0) return { entry, width: 0 };
    const tokens = Math.max(0, asNumber(entry.tokens) ?? 0);
    return { entry, width: Math.max(4, (tokens / max) * 100) };
  });
}

function firstLetter(text: unknown): string {
  if (typeof text !== 'string') return '';
  const first = [...text.trim()][0];
  return first ? first.toUpperCase() : '';
}

/** The account bar's letter: the e-mail's first letter, else "Г" for a guest. */
export function barLetter(email: unknown): string {
  return firstLetter(email) || 'Г';
}

/** The cabinet's letter: the name's, else the e-mail's, else "A". */
export function cabinetLetter(name: unknown, email: unknown): string {
  return firstLetter(name) || firstLetter(email) || 'A';
}
