// The reset of this browser's local data: every key the page keeps (and the remembered keys in the
// keyring), each removed and read back, and the local pairing record.
import { pageSecretBackend } from '../../services/settings/secretBackend';
import {
  PROVIDER_SECRETS_ENTRY,
  SEARCH_OVERRIDES_ENTRY,
  SEARCH_SECRETS_ENTRY,
} from '../../services/settings/storageKeys';
import type { SecretBackend } from '../../services/settings/types';
import { createPairingStore, type CompanionPairingStore } from '../../../companion/pairingStore';
import { pageStorage } from '../../services/storage';

export const RESET_PROBE_KEY = '__quor_reset_probe__';

export interface ResetRow {
  key: string;
  label: string;
  /** Also a keyring entry of the same name. */
  secret?: boolean;
}

export const RESET_ROWS: readonly ResetRow[] = Object.freeze([
  { key: 'quor.workspaces', label: 'Рабочие пространства' },
  { key: 'quor.sessions', label: 'История сессий' },
  { key: 'quor.settings', label: 'Настройки приложения' },
  { key: 'quor.agents', label: 'Агенты' },
  { key: 'quor.presets', label: 'Пресеты' },
  { key: 'quor.providers', label: 'Провайдеры: адреса и модели' },
  { key: PROVIDER_SECRETS_ENTRY, label: 'Сохранённые ключи провайдеров (BYOK)', secret: true },
  { key: SEARCH_SECRETS_ENTRY, label: 'Сохранённый ключ поиска (Brave Search BYOK)', secret: true },
  // The remembered Jina key and SearXNG URL are a keyring entry too; a reset that left it would keep a key.
  { key: SEARCH_OVERRIDES_ENTRY, label: 'Сохранённые ключ Jina и адрес SearXNG', secret: true },
  { key: 'quor.files', label: 'Файлы проекта' },
  { key: 'quor.virtual-files.v2', label: 'Виртуальные файлы рабочего пространства в браузере' },
  { key: 'quor.transcripts', label: 'Журналы переписок и шагов' },
  { key: 'quor.last-location', label: 'Последнее открытое место' },
]);

export const KEPT_TEXTS: readonly string[] = Object.freeze([
  'Сессия аккаунта не завершается: ключи quor.token и quor.refresh_token остаются на месте, заново входить в аккаунт не нужно.',
  'Пара с телефоном на стороне сервера не разрывается: сброс удаляет только локальную запись пары, а отвязать устройство нужно со стороны телефона.',
  'Файлы проекта в папке рабочего пространства не удаляются: служебная папка .quorbench на диске, включая .quorbench/sessions, остаётся нетронутой — эта сборка умеет удалять только данные браузера.',
  'Данные на стороне удалённых сервисов не затрагиваются: ключи BYOK и всё, что уже отправлено в API-эндпоинты, остаётся у их владельцев.',
  'Если данные важны, сначала сделайте экспорт: после подтверждения восстановить удалённое из приложения нельзя.',
]);

/** The local pairing record, through the companion's own store: the host's file inside the shell, local storage elsewhere. */
export type PairingStore = Pick<CompanionPairingStore, 'kind' | 'error' | 'load' | 'clear'>;

export interface ResetDeps {
  storage: () => Storage | null;
  secrets: SecretBackend;
  pairing: PairingStore;
  discardPendingWrites: () => void;
}

export function pageResetDeps(discardPendingWrites: () => void): ResetDeps {
  return {
    storage: pageStorage,
    secrets: pageSecretBackend(),
    pairing: createPairingStore(),
    discardPendingWrites,
  };
}

export function storageUsable(storage: () => Storage | null): boolean {
  try {
    const s = storage();
    if (!s) return false;
    s.getItem(RESET_PROBE_KEY);
    return true;
  } catch {
    return false;
  }
}

type Presence = 'present' | 'absent' | 'unreadable';

async function presence(row: ResetRow, deps: ResetDeps): Promise<Presence> {
  let local: string | null;
  try {
    local = deps.storage()?.getItem(row.key) ?? null;
  } catch {
    return 'unreadable';
  }
  if (local !== null) return 'present';
  if (!row.secret || !deps.secrets.reachable) return 'absent';
  const read = await deps.secrets.read(row.key);
  if (!read.ok) return read.unavailable ? 'absent' : 'unreadable';
  return read.value !== null && read.value !== '' ? 'present' : 'absent';
}

/** The rows that hold a value now. */
export async function resetTargets(deps: ResetDeps): Promise<ResetRow[]> {
  const found: ResetRow[] = [];
  for (const row of RESET_ROWS) if ((await presence(row, deps)) === 'present') found.push(row);
  return found;
}

export interface ResetResult {
  removed: string[];
  failed: string[];
  pairingCleared: boolean;
  pairingWasPresent: boolean;
  pairingError: string | null;
  kept: readonly string[];
}

export async function runReset(deps: ResetDeps): Promise<ResetResult> {
  try {
    deps.discardPendingWrites();
  } catch {
    /* nothing pending can be dropped: the removal still runs */
  }
  const removed: string[] = [];
  const failed: string[] = [];
  for (const row of RESET_ROWS) {
    const before = await presence(row, deps);
    if (before === 'unreadable') {
      failed.push(row.key);
      continue;
    }
    if (before === 'absent') continue;
    try {
      deps.storage()?.removeItem(row.key);
      if (row.secret && deps.secrets.reachable) await deps.secrets.delete(row.key);
    } catch {
      failed.push(row.key);
      continue;
    }
    if ((await presence(row, deps)) === 'absent') removed.push(row.key);
    else failed.push(row.key);
  }
  const result: ResetResult = {
    removed,
    failed,
    pairingCleared: false,
    pairingWasPresent: false,
    pairingError: null,
    kept: KEPT_TEXTS,
  };
  // The store never raises: a record it cannot read shows as its error, and a corrupt one is still removed.
  if (deps.pairing.kind === 'unavailable') return result;
  const stored = await deps.pairing.load();
  const unreadable = stored === null && deps.pairing.error !== null;
  if (stored === null && !unreadable) return result;
  await deps.pairing.clear();
  if (deps.pairing.error === null) {
    result.pairingWasPresent = true;
    result.pairingCleared = true;
  } else if (unreadable) {
    result.pairingError = 'Не удалось выяснить, сохранена ли на этом устройстве локальная запись пары с телефоном.';
  } else {
    result.pairingWasPresent = true;
    result.pairingError =
      'Не удалось удалить локальную запись пары с телефоном: хранилище отказало в удалении. Пару нужно отвязать со стороны телефона.';
  }
  return result;
}

export function resetReportText(result: ResetResult): string {
  const lines: string[] = [];
  if (result.removed.length > 0) {
    lines.push(
      `Удалено локальных записей: ${result.removed.length}.`,
      `Удалённые ключи: ${result.removed.join(', ')}.`,
    );
  } else if (result.failed.length > 0) {
    lines.push('Не удалось удалить ни одной записи: хранилище отказало в удалении.');
  } else {
    lines.push('Удалять было нечего: локальных данных этого браузера не найдено.');
  }
  if (result.failed.length > 0) {
    lines.push(
      `Не удалось удалить (${result.failed.length}): ${result.failed.join(', ')}. Эти записи остались на месте — очистите данные сайта средствами браузера.`,
    );
  }
  if (result.pairingError) lines.push(result.pairingError);
  else if (result.pairingWasPresent)
    lines.push(
      'Локальная запись пары с телефоном удалена. Пара на сервере при этом не разорвана — отвяжите телефон со стороны телефона.',
    );
  else lines.push('Локальной записи пары с телефоном не было.');
  lines.push('Что не затронуто:', ...result.kept.map((t) => `— ${t}`));
  return lines.join('\n');
}
