// The credential a server run calls its model with, and the rights it runs with. The page pushes the
// account token or the own-provider key to each followed run and remembers per run which kind it uses;
// rights of a running run are only ever lowered from here, never raised.
import { ACCESS_MODE_LABELS } from '../engine/tools/catalog';
import { readStorage, writeStorage } from '../shell/services/storage';
import { filledTextOf, finiteOr, isFilledText, isObject } from '../values';

export const CREDENTIAL_MEMORY_KEY = 'quor.runs.credential-source.v1';
export const CREDENTIAL_MEMORY_RUNS = 16;

export type CredentialSource = { kind: 'account' } | { kind: 'byok'; providerId: string | null };

export type PushOutcomeKind = 'pushed' | 'failed' | 'unchanged' | 'unknown_provider' | 'missing_key' | 'refused_key';

export interface PushOutcome {
  outcome: PushOutcomeKind;
  providerName: string | null;
}

export interface CredentialCoordinatorOptions {
  refresh: () => Promise<string | null | undefined>;
  push: (runId: string, credential: string) => Promise<void>;
  onPushError?: (runId: string, error: unknown) => void;
  providerCredential: (providerId: string) => { name: string; apiKey: string } | null | undefined;
  currentToken: () => string | null | undefined;
  liveRuns: () => readonly string[];
}

export interface CredentialCoordinator {
  attached(runId: string, sentAtCreation?: string | null, source?: CredentialSource | null): Promise<void>;
  track(runId: string, source: CredentialSource): void;
  tokenChanged(): Promise<void>;
  authExpired(runId: string, options?: { reason?: string | null }): Promise<PushOutcome>;
  providersChanged(): Promise<{ runId: string; result: PushOutcome }[]>;
  sourceOf(runId: string): CredentialSource | null;
  forget(runId: string): void;
}

interface Waiting {
  refused: string | null;
  restart: boolean;
}

export function createCredentialCoordinator(options: CredentialCoordinatorOptions): CredentialCoordinator {
  const pushed = new Map<string, string>();
  const sources = new Map<string, CredentialSource>();
  const waiting = new Map<string, Waiting>();
  let refreshing: Promise<string | null> | null = null;

  /** One refresh at a time: later callers wait for the same answer; a failure reads as no token. */
  function sharedRefresh(): Promise<string | null> {
    if (!refreshing) {
      refreshing = options
        .refresh()
        .then(filledTextOf)
        .catch(() => null)
        .finally(() => {
          refreshing = null;
        });
    }
    return refreshing;
  }

  async function pushValue(runId: string, value: string): Promise<boolean> {
    if (pushed.get(runId) === value) return true;
    const had = pushed.has(runId);
    const previous = pushed.get(runId);
    pushed.set(runId, value);
    try {
      await options.push(runId, value);
      return true;
    } catch (error) {
      // Only undo our own record: a newer value recorded meanwhile stays.
      if (pushed.get(runId) === value) {
        if (had) pushed.set(runId, previous!);
        else pushed.delete(runId);
      }
      options.onPushError?.(runId, error);
      return false;
    }
  }

  async function provideKey(
    runId: string,
    source: CredentialSource,
    refused: string | null,
    restart: boolean,
  ): Promise<PushOutcome> {
    const providerId = source.kind === 'byok' ? source.providerId : null;
    const credential = providerId ? options.providerCredential(providerId) : null;
    const providerName = credential ? credential.name : null;
    let outcome: PushOutcomeKind;
    if (!credential) outcome = 'unknown_provider';
    else {
      const key = credential.apiKey.trim();
      if (key === '') outcome = 'missing_key';
      else if (refused !== null && key === refused) outcome = 'refused_key';
      else {
        if (restart) pushed.delete(runId);
        outcome = (await pushValue(runId, key)) ? 'pushed' : 'failed';
      }
    }
    if (outcome === 'pushed') waiting.delete(runId);
    else waiting.set(runId, { refused, restart });
    return { outcome, providerName };
  }

  const sourceOf = (runId: string): CredentialSource | null =>
    sources.get(runId) ?? (pushed.has(runId) ? { kind: 'account' } : null);
  const isByok = (runId: string) => sources.get(runId)?.kind === 'byok';

  return {
    async attached(runId, sentAtCreation, source) {
      if (source) sources.set(runId, source);
      if (isFilledText(sentAtCreation)) {
        pushed.set(runId, sentAtCreation);
        return;
      }
      if (isByok(runId)) return;
      const token = filledTextOf(options.currentToken());
      if (token) await pushValue(runId, token);
    },
    track(runId, source) {
      sources.set(runId, source);
    },
    async tokenChanged() {
      const token = filledTextOf(options.currentToken());
      if (!token) return;
      await Promise.all(
        options
          .liveRuns()
          .filter((id) => sourceOf(id)?.kind === 'account')
          .map((id) => pushValue(id, token)),
      );
    },
    async authExpired(runId, { reason } = {}) {
      const restart = reason === 'restart';
      const source = sources.get(runId);
      if (source?.kind === 'byok')
        return provideKey(runId, source, restart ? null : (pushed.get(runId) ?? null), restart);
      if (restart) {
        pushed.delete(runId);
        const token = filledTextOf(options.currentToken()) ?? (await sharedRefresh());
        if (!token) return { outcome: 'unchanged', providerName: null };
        return { outcome: (await pushValue(runId, token)) ? 'pushed' : 'failed', providerName: null };
      }
      const refused = pushed.get(runId) ?? null;
      const token = (await sharedRefresh()) ?? filledTextOf(options.currentToken());
      if (!token || token === refused) return { outcome: 'unchanged', providerName: null };
      return { outcome: (await pushValue(runId, token)) ? 'pushed' : 'failed', providerName: null };
    },
    async providersChanged() {
      const results: { runId: string; result: PushOutcome }[] = [];
      for (const [runId, wait] of [...waiting]) {
        const source = sources.get(runId);
        if (source?.kind !== 'byok') {
          waiting.delete(runId);
          continue;
        }
        results.push({ runId, result: await provideKey(runId, source, wait.refused, wait.restart) });
      }
      return results;
    },
    sourceOf,
    forget(runId) {
      pushed.delete(runId);
      sources.delete(runId);
      waiting.delete(runId);
    },
  };
}

// ---- the credential memory -------------------------------------------------------------------------------

interface MemoryEntry {
  kind: 'account' | 'byok';
  providerId?: string;
  at: number;
}

interface MemoryStorage {
  read(key: string): string | null;
  write(key: string, value: string): boolean;
}

const pageStorage: MemoryStorage = { read: readStorage, write: writeStorage };

function readMemory(storage: MemoryStorage): Record<string, MemoryEntry> {
  let parsed: unknown;
  try {
    parsed = JSON.parse(storage.read(CREDENTIAL_MEMORY_KEY) ?? '');
  } catch {
    return {};
  }
  if (!isObject(parsed)) return {};
  const out: Record<string, MemoryEntry> = {};
  for (const [runId, value] of Object.entries(parsed)) {
    if (!isObject(value) || (value['kind'] !== 'account' && value['kind'] !== 'byok')) continue;
    out[runId] = {
      kind: value['kind'],
      ...(value['kind'] === 'byok' && typeof value['providerId'] === 'string'
        ? { providerId: value['providerId'] }
        : {}),
      at: finiteOr(value['at'], 0),
    };
  }
  return out;
}

export function rememberCredentialSource(
  runId: string,
  source: CredentialSource,
  options: { storage?: MemoryStorage | null; now?: () => number } = {},
): void {
  const storage = options.storage === undefined ? pageStorage : options.storage;
  if (!storage || !runId) return;
  try {
    const memory = readMemory(storage);
    memory[runId] = {
      kind: source.kind,
      ...(source.kind === 'byok' && source.providerId ? { providerId: source.providerId } : {}),
      at: (options.now ?? Date.now)(),
    };
    const kept = Object.entries(memory)
      .sort((a, b) => b[1].at - a[1].at)
      .slice(0, CREDENTIAL_MEMORY_RUNS);
    storage.write(CREDENTIAL_MEMORY_KEY, JSON.stringify(Object.fromEntries(kept)));
  } catch {
    /* the memory is a convenience: a reload then falls back to the run's own report */
  }
}

export function recallCredentialSource(
  runId: string,
  options: { storage?: MemoryStorage | null } = {},
): CredentialSource | null {
  const storage = options.storage === undefined ? pageStorage : options.storage;
  if (!storage || !runId) return null;
  const entry = readMemory(storage)[runId];
  if (!entry) return null;
  return entry.kind === 'byok' ? { kind: 'byok', providerId: entry.providerId ?? null } : { kind: 'account' };
}

export function chooseCredentialSource({
  providerKind,
  remembered,
}: {
  providerKind?: string | null;
  remembered?: CredentialSource | null;
}): CredentialSource {
  if (providerKind === 'account') return { kind: 'account' };
  if (providerKind === 'byok') return remembered?.kind === 'byok' ? remembered : { kind: 'byok', providerId: null };
  return remembered ?? { kind: 'account' };
}

// ---- notices ---------------------------------------------------------------------------------------------

const providerPhrase = (name: string | null | undefined) => (name ? `провайдера «${name}»` : 'провайдера');
const WAIT_TAIL = 'запуск ждёт до 10 минут и продолжит сам';

export function credentialPushedNotice(providerName: string | null | undefined): string {
  return `Ключ ${providerPhrase(providerName)} передан запуску — ход продолжен.`;
}

export function credentialProblemNotice(
  result: PushOutcome,
  { restart = false }: { restart?: boolean } = {},
): string | null {
  const provider = providerPhrase(result.providerName);
  switch (result.outcome) {
    case 'missing_key':
      return restart
        ? `Демон перезапускался: ключ ${provider} нужно передать запуску заново, а на этом устройстве он не сохранён. Введите ключ в Настройки → Провайдеры — ${WAIT_TAIL}.`
        : `Ключ ${provider} не сохранён на этом устройстве. Введите его в Настройки → Провайдеры — ${WAIT_TAIL}.`;
    case 'refused_key':
      return `${result.providerName ? `Провайдер «${result.providerName}»` : 'Провайдер'} отклонил ключ. Обновите ключ в Настройки → Провайдеры — запуск ждёт до 10 минут и продолжит с новым ключом.`;
    case 'unknown_provider':
      return 'Запуску нужен ключ его провайдера, но эта страница не знает, какого: ключ не передан, а ключ аккаунта такому запуску не отправляется. Без ключа запуск завершится через 10 минут — начните ход заново.';
    default:
      return null;
  }
}

// ---- access policy ---------------------------------------------------------------------------------------

export type RunAccessMode = 'read_only' | 'workspace_write' | 'full_access';

export interface RunPolicy {
  accessMode: RunAccessMode;
  autoApprove: boolean;
}

export interface PolicyUpdate {
  accessMode?: RunAccessMode;
  autoApprove?: false;
}

const RANK: Record<RunAccessMode, number> = { read_only: 0, workspace_write: 1, full_access: 2 };

export function parseAccessMode(value: unknown): RunAccessMode | null {
  return value === 'read_only' || value === 'workspace_write' || value === 'full_access' ? value : null;
}

export function policyFromSettings(settings: {
  access_mode?: unknown;
  confirm_even_in_full_access?: unknown;
}): RunPolicy {
  const accessMode = parseAccessMode(settings.access_mode) ?? 'read_only';
  return { accessMode, autoApprove: accessMode === 'full_access' && settings.confirm_even_in_full_access !== true };
}

/** Only what lowers the run's rights; a wish to raise them gives nothing. */
export function policyDowngrade(current: RunPolicy, wanted: RunPolicy): PolicyUpdate | null {
  const update: PolicyUpdate = {};
  if (RANK[wanted.accessMode] < RANK[current.accessMode]) update.accessMode = wanted.accessMode;
  if (current.autoApprove && !wanted.autoApprove) update.autoApprove = false;
  return update.accessMode !== undefined || update.autoApprove !== undefined ? update : null;
}

export function applyPolicyUpdate(
  policy: RunPolicy,
  update: { accessMode?: RunAccessMode | null; autoApprove?: boolean | null },
): RunPolicy {
  const mode =
    update.accessMode && RANK[update.accessMode] < RANK[policy.accessMode] ? update.accessMode : policy.accessMode;
  const auto = update.autoApprove === false ? false : policy.autoApprove;
  return { accessMode: mode, autoApprove: auto && mode === 'full_access' };
}

export function policyDowngradeNotice(update: PolicyUpdate): string {
  const parts: string[] = [];
  if (update.accessMode) parts.push(`режим «${ACCESS_MODE_LABELS[update.accessMode]}»`);
  if (update.autoApprove === false && (update.accessMode === undefined || update.accessMode === 'full_access'))
    parts.push('операции снова ждут подтверждения');
  return parts.length === 0 ? '' : `Права идущего запуска понижены: ${parts.join(', ')}.`;
}

export function policyDowngradeFailedNotice(error: string): string {
  return `Не удалось понизить права идущего запуска: ${error}. Он продолжает с прежними правами — остановите его, если это недопустимо.`;
}
