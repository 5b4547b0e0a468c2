// Uncaught page errors and unhandled rejections go to the application log for problem reports.
import { recordAppLog } from './services/appLog';

const UNKNOWN_REASON = 'неизвестная причина';

export function describeErrorEvent(event: ErrorEvent): string | null {
  if (typeof event.message !== 'string') return null;
  const error = event.error as { name?: unknown } | null | undefined;
  const name = typeof error?.name === 'string' && error.name ? error.name : 'Error';
  const file = typeof event.filename === 'string' ? event.filename : '';
  const line = typeof event.lineno === 'number' && Number.isFinite(event.lineno) ? event.lineno : 0;
  return `${name}: ${event.message} at ${file}:${line}`;
}

export function describeRejection(reason: unknown): string {
  try {
    if (reason instanceof Error) return reason.message ? `${reason.name}: ${reason.message}` : reason.name;
    if (typeof reason === 'string') return reason;
    const text = typeof reason === 'object' && reason !== null ? JSON.stringify(reason) : String(reason);
    return text ?? UNKNOWN_REASON;
  } catch {
    return UNKNOWN_REASON;
  }
}

/** Installs the window listeners; the returned removal works once. */
export function installGlobalErrorCapture(): () => void {
  if (typeof window === 'undefined') return () => {};
  const onError = (event: ErrorEvent) => {
    try {
      const message = describeErrorEvent(event);
      if (message !== null) recordAppLog('error', message);
    } catch {
      /* the capture never throws */
    }
  };
  const onRejection = (event: PromiseRejectionEvent) => {
    try {
      recordAppLog('unhandledrejection', describeRejection(event.reason));
    } catch {
      /* the capture never throws */
    }
  };
  window.addEventListener('error', onError);
  window.addEventListener('unhandledrejection', onRejection);
  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    window.removeEventListener('error', onError);
    window.removeEventListener('unhandledrejection', onRejection);
  };
}
