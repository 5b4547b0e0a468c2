// The phone shell's plug-ins the companion uses: the BACK key listener and the barcode scanner. The shell itself
// is not part of this page; both are found at run time, and without them the page keeps plain browser behaviour.

import { callHost, callbackBridge, hostInvoke, type InvokeFn } from '../../shell/services/bridge';

/**
 * A channel from the shell: messages come as {index, message} and are handed on in index order, a later one
 * waiting for the missing ones; the closing {index, end} carries nothing.
 */
export function orderedChannel(deliver: (message: unknown) => void): (raw: unknown) => void {
  const END = Symbol('end');
  let next = 0;
  const waiting = new Map<number, unknown>();
  return (raw) => {
    if (raw === null || typeof raw !== 'object') return;
    const { index, message, end } = raw as { index?: unknown; message?: unknown; end?: unknown };
    if (typeof index !== 'number' || !Number.isSafeInteger(index) || index < next) return;
    waiting.set(index, end === true ? END : message);
    while (waiting.has(next)) {
      const value = waiting.get(next);
      waiting.delete(next);
      next += 1;
      if (value !== END) deliver(value);
    }
  };
}

/**
 * Registers a BACK listener with the shell; answers its removal, or null when the shell has no bridge or no
 * callback facility (the platform's BACK then applies).
 */
export function registerBackListener(
  onBack: () => void,
  invoke: InvokeFn | null = hostInvoke(),
  bridge = callbackBridge(),
): (() => void) | null {
  if (!invoke || !bridge) return null;
  const channelId = bridge.transformCallback(orderedChannel(() => onBack()));
  const handler = { id: channelId, toJSON: () => `__CHANNEL__:${channelId}` };
  let removed = false;
  void callHost(invoke, 'plugin:app|register_listener', { event: 'back-button', handler }).catch(() => undefined);
  return () => {
    if (removed) return;
    removed = true;
    void callHost(invoke, 'plugin:app|remove_listener', { event: 'back-button', channelId }).catch(() => undefined);
    bridge.unregisterCallback?.(channelId);
  };
}

// The barcode scanner ------------------------------------------------------------------------------------

export type ScanOutcome =
  { kind: 'scanned'; text: string } | { kind: 'cancelled' | 'denied' | 'failed' | 'unsupported' };

export const SCANNER_TEXTS = {
  scanning: 'Наведите камеру на QR-код на компьютере.',
  cancelled: 'Сканирование отменено. Ссылку можно вставить вручную.',
  denied:
    'Нет доступа к камере. Разрешите камеру для приложения QuorBench в настройках Android и нажмите «Сканировать QR» снова — или вставьте ссылку из QR вручную.',
  unsupported: 'Сканер QR доступен только в Android-приложении. Вставьте ссылку из QR вручную.',
  failed: 'Камера не открылась. Вставьте ссылку из QR вручную — подключение работает как раньше.',
} as const;

/** Inside the shell on Android only: the platform hint or the user agent names it. */
export function scannerAvailable(
  invoke: InvokeFn | null = hostInvoke(),
  nav: Navigator | undefined = typeof navigator === 'undefined' ? undefined : navigator,
): boolean {
  if (!invoke || !nav) return false;
  const hint = (nav as Navigator & { userAgentData?: { platform?: string } }).userAgentData?.platform ?? '';
  return /android/i.test(hint) || /android/i.test(nav.userAgent ?? '');
}

export function classifyScanFailure(error: unknown): 'cancelled' | 'denied' | 'failed' {
  const text = (
    error instanceof Error
      ? error.message
      : typeof error === 'string'
        ? error
        : String((error as { message?: unknown })?.message ?? '')
  ).toLowerCase();
  if (text.includes('cancel')) return 'cancelled';
  if (text.includes('permission') || text.includes('denied') || text.includes('not granted')) return 'denied';
  return 'failed';
}

function granted(reply: unknown): boolean {
  if (reply === 'granted') return true;
  return (
    reply !== null && typeof reply === 'object' && Object.values(reply as Record<string, unknown>).includes('granted')
  );
}

/** One QR code through the shell's scanner, windowed so the page stays drawn around the camera. */
export async function scanQr(invoke: InvokeFn | null = hostInvoke()): Promise<ScanOutcome> {
  if (!invoke) return { kind: 'unsupported' };
  try {
    if (!granted(await callHost(invoke, 'plugin:barcode-scanner|request_permissions', {}))) return { kind: 'denied' };
    const reply = await callHost(invoke, 'plugin:barcode-scanner|scan', { windowed: true, formats: ['QR_CODE'] });
    const text =
      typeof reply === 'string'
        ? reply
        : reply && typeof reply === 'object'
          ? (reply as { content?: unknown }).content
          : null;
    return typeof text === 'string' && text.trim() ? { kind: 'scanned', text } : { kind: 'failed' };
  } catch (error) {
    return { kind: classifyScanFailure(error) };
  }
}

export function cancelScan(invoke: InvokeFn | null = hostInvoke()): void {
  if (invoke) void callHost(invoke, 'plugin:barcode-scanner|cancel', {}).catch(() => undefined);
}
