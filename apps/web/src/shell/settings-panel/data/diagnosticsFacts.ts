// What the diagnostics panel tells about this page: version, platform, runtime, stores and addresses,
// and the copyable diagnostics text.
import { formatDiagnosticLine, type DiagnosticEntry } from '../../../daemon/diagnostics';
import { DEV_VERSION } from '../../reports/environment';

export const VERSION_SOURCE = 'apps/web/package.json';
const NONE = 'нет данных';

export function platformOf(userAgent: string, inShell: boolean): string {
  if (userAgent.trim() === '') return NONE;
  const ua = userAgent.toLowerCase();
  const arch = /arm64|aarch64/.test(ua)
    ? 'arm64'
    : /x86_64|win64|x64|amd64/.test(ua)
      ? 'x86_64'
      : /i686|i386/.test(ua)
        ? 'x86'
        : null;
  const system = /android/.test(ua)
    ? 'Android'
    : /iphone|ipad|ipod/.test(ua)
      ? 'iOS'
      : /windows/.test(ua)
        ? 'Windows'
        : /mac os x|macintosh/.test(ua)
          ? 'macOS'
          : /cros/.test(ua)
            ? 'ChromeOS'
            : /linux|x11/.test(ua)
              ? 'Linux'
              : null;
  if (system) return arch ? `${system} (${arch})` : system;
  return inShell ? 'неизвестная платформа' : 'web browser';
}

export function runtimeOf(userAgent: string, inShell: boolean): string {
  if (!inShell) return 'браузер';
  return /Android|iPhone|iPad|iPod/.test(userAgent)
    ? 'мобильный клиент (оболочка QuorBench)'
    : 'desktop (оболочка QuorBench)';
}

export interface DiagnosticFacts {
  appVersion: string;
  platform: string;
  userAgent: string;
  runtime: string;
  storageKind: 'file' | 'local-storage' | 'unknown';
  storageHome: string | null;
  storageReason: string | null;
  authMode: 'account' | 'guest';
  apiOrigin: string;
  daemonAddress: string | null;
  pairingKey: string;
  pairingKind: string | null;
  pairingReason: string | null;
  sessionId: string | null;
  entries: DiagnosticEntry[];
  errors: DiagnosticEntry[];
}

export function storageKindLabel(kind: DiagnosticFacts['storageKind']): string {
  return kind === 'file' ? 'файл проекта' : kind === 'local-storage' ? 'localStorage браузера' : 'неизвестно';
}

export function pairingKindLabel(kind: string | null): string {
  if (!kind) return NONE;
  if (kind === 'localStorage') return 'localStorage этого браузера';
  if (kind === 'file') return 'файл ~/.quorbench/companion.json';
  if (kind === 'memory') return 'память сессии';
  if (kind === 'unavailable') return 'хранилище недоступно';
  return kind;
}

const or = (v: string | null | undefined) => (v && v.trim() !== '' ? v : NONE);

export function diagnosticsText(f: DiagnosticFacts): string {
  const dev = f.appVersion === DEV_VERSION ? ' (номер сборки не передан)' : '';
  const storage = `Хранилище сессий: ${storageKindLabel(f.storageKind)} — ${f.storageHome ?? 'не настроено'}${f.storageReason ? `; ${f.storageReason}` : ''}`;
  const pairing = `Сопряжение: ${pairingKindLabel(f.pairingKind)}${f.pairingReason ? `; ${f.pairingReason}` : ''} (${f.pairingKey})`;
  const lines = (list: DiagnosticEntry[]) => (list.length > 0 ? list.map(formatDiagnosticLine) : [NONE]);
  return [
    'QuorBench — диагностика',
    `Версия: ${or(f.appVersion)}${dev}`,
    `Источник версии: ${VERSION_SOURCE}`,
    `Платформа: ${or(f.platform)}`,
    `Среда: ${or(f.runtime)}`,
    storage,
    `Аккаунт: ${f.authMode === 'account' ? 'аккаунт' : 'гость'}`,
    `API: ${or(f.apiOrigin)}`,
    `Демон: ${f.daemonAddress ?? 'не настроено'}`,
    pairing,
    `Сессия: ${or(f.sessionId)}`,
    '',
    'Журнал:',
    ...lines(f.entries),
    '',
    'Последние ошибки:',
    ...lines(f.errors),
  ].join('\n');
}
