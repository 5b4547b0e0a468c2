// The texts the help dialog builds from the update checker's state: sizes, install buttons, the status note
// and the explanation of a failed download.

export type UpdatePhase = 'idle' | 'checking' | 'available' | 'current' | 'unavailable';
export type PackageKind = 'nsis' | 'msi' | 'deb' | 'rpm' | 'apk' | 'appimage';

export interface UpdateCandidate {
  kind: PackageKind | string;
  size: number;
  url: string;
}

export interface UpdateManifestInfo {
  version: string;
  pubDate?: string | null;
  notes?: string | null;
  hasInventory?: boolean;
}

export type UpdateDecision =
  | { status: 'available'; manifest: UpdateManifestInfo; candidates: UpdateCandidate[] }
  | { status: string; [member: string]: unknown };

export interface UpdateInstallState {
  step: string;
  message: string;
  fileName: string | null;
  canRestart: boolean;
}

export interface UpdateState {
  phase: UpdatePhase;
  decision: UpdateDecision | null;
  message: string;
  lastCheckedAt: number | null;
  install: UpdateInstallState;
}

const KIND_LABELS: Record<string, string> = {
  nsis: '.exe',
  msi: '.msi',
  deb: '.deb',
  rpm: '.rpm',
  apk: '.apk',
  appimage: 'AppImage',
};

export function packageLabel(kind: string): string {
  return KIND_LABELS[kind] ?? kind;
}

const MIB = 1024 * 1024;

export function formatSizeMiB(bytes: unknown): string {
  const value = typeof bytes === 'number' && Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  return `${(value / MIB).toFixed(1).replace('.', ',')} МиБ`;
}

export function installButtonText(candidates: readonly UpdateCandidate[], candidate: UpdateCandidate): string {
  return candidates.length === 1 ? 'Установить' : `Установить ${packageLabel(candidate.kind)}`;
}

export function installButtonName(candidate: UpdateCandidate): string {
  return `Установить .${candidate.kind} (${formatSizeMiB(candidate.size)})`;
}

export function candidatesLine(candidates: readonly UpdateCandidate[]): string {
  return candidates.map((c) => `${formatSizeMiB(c.size)} · .${c.kind}`).join(' / ');
}

export const NO_CHECK_YET =
  'Проверка обновлений ещё ни разу не завершалась — результат появится здесь после первой проверки.';

export function availableDecision(
  state: Pick<UpdateState, 'decision'>,
): Extract<UpdateDecision, { status: 'available' }> | null {
  const d = state.decision;
  return d && d.status === 'available' && 'manifest' in d && 'candidates' in d
    ? (d as Extract<UpdateDecision, { status: 'available' }>)
    : null;
}

/** The status line: the checker's first line while checking, a first-check note, else the message without trailing notes. */
export function updateStatusNote(state: UpdateState, checkingText: string): string {
  if (state.phase === 'checking') return checkingText;
  if (state.decision === null) return NO_CHECK_YET;
  return messageWithoutNotes(state);
}

/** The checker's message without the release notes it ends with. */
export function messageWithoutNotes(state: Pick<UpdateState, 'decision' | 'message' | 'phase'>): string {
  const notes = (availableDecision(state)?.manifest.notes ?? '').trim();
  if (notes && state.message.endsWith(`\n${notes}`)) return state.message.slice(0, -(notes.length + 1));
  return state.message;
}

/** day.month.year of the UTC date, or null when the text is not a date. */
export function releaseDate(pubDate: string | null | undefined): string | null {
  if (!pubDate) return null;
  const time = Date.parse(pubDate);
  if (!Number.isFinite(time)) return null;
  const d = new Date(time);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(d.getUTCDate())}.${two(d.getUTCMonth() + 1)}.${d.getUTCFullYear()}`;
}

const HTTP_ADDRESS = /https?:\/\/[^\s"'<>]+/gi;
const TIMEOUT =
  /timed\s*out|timeout|error decoding response body|interrupted transfer|incomplete download|response body.*could not be read/i;
const NO_CONNECTION = /could not connect|connection failed|connection refused|dns error|failed to lookup/i;

/** The last non-empty path segment of an address, its host when the path is empty, the address itself when unparsable. */
function addressLabel(address: string): string {
  try {
    const url = new URL(address);
    const segments = url.pathname.split('/').filter((s) => s !== '');
    return segments.length > 0 ? decodeURIComponent(segments[segments.length - 1]!) : url.host;
  } catch {
    return address;
  }
}

export function downloadFailureText(message: string, fileName: string | null | undefined): string {
  let name = (fileName ?? '').trim();
  if (!name) {
    const first = message.match(HTTP_ADDRESS)?.[0];
    if (first) name = addressLabel(first);
  }
  if (TIMEOUT.test(message)) {
    return name
      ? `Не удалось скачать ${name}: истекло время загрузки — попробуйте снова.`
      : 'Истекло время загрузки — попробуйте снова.';
  }
  if (NO_CONNECTION.test(message)) {
    return name
      ? `Не удалось скачать ${name}: нет связи с сервером — попробуйте снова.`
      : 'Нет связи с сервером обновлений — попробуйте снова.';
  }
  return message.replace(HTTP_ADDRESS, (address) => addressLabel(address));
}

/** The note under the install buttons, or null when there is nothing to add. */
export function installNote(state: UpdateState): string | null {
  const install = state.install;
  if (install.step === 'idle') return null;
  const message = install.message.trim();
  if (message === '' || message === state.message.trim()) return null;
  return install.step === 'failed' ? downloadFailureText(install.message, install.fileName) : install.message;
}
