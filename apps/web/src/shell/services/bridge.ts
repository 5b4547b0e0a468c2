// The page's only way to the host: the bridge object the host's webview injects before any page script.
// Nothing is cached, so a bridge that appears or disappears is seen by the next call.

/** The name under which the host publishes its bridge; there is no public alias. */
export const BRIDGE_INTERNAL_NAME = '__QUOR_INTERNALS__';

export type InvokeArgs = Record<string, unknown>;
export type InvokeFn = (cmd: string, args?: InvokeArgs, options?: unknown) => Promise<unknown>;

/** Client options of every command client: an injected invoke function; null means "no host". */
export interface InvokeOption {
  invoke?: InvokeFn | null;
}

/** True inside the host's webview: the bridge's name is present, whatever its value. */
export function isHostWebview(): boolean {
  if (typeof window === 'undefined') return false;
  try {
    return BRIDGE_INTERNAL_NAME in window;
  } catch {
    return false;
  }
}

/** The host's invoke function, or null when there is no usable bridge. */
export function hostInvoke(): InvokeFn | null {
  if (typeof window === 'undefined') return null;
  try {
    const bridge = (window as unknown as Record<string, unknown>)[BRIDGE_INTERNAL_NAME];
    if (bridge === null || bridge === undefined) return null;
    const invoke = (bridge as { invoke?: unknown }).invoke;
    return typeof invoke === 'function' ? (invoke as InvokeFn) : null;
  } catch {
    return null;
  }
}

/** The injected function when one was given (null included), else the host's. */
export function resolveInvoke(options?: InvokeOption): InvokeFn | null {
  return options && options.invoke !== undefined ? options.invoke : hostInvoke();
}

/** Calls a command so that a synchronous throw of the invoke function rejects like a failed command. */
export function callHost(invoke: InvokeFn, cmd: string, args?: InvokeArgs): Promise<unknown> {
  try {
    return Promise.resolve(args === undefined ? invoke(cmd) : invoke(cmd, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

export interface StoreError {
  code: string;
  message: string;
}

export const STORE_ERROR_NO_DETAIL = 'Файловое хранилище вернуло ошибку без описания.';
export const STORE_ERROR_UNKNOWN = 'Неизвестная ошибка файлового хранилища.';

/** The store clients' reading of a command rejection. */
export function normalizeStoreError(reason: unknown): StoreError {
  if (reason !== null && typeof reason === 'object' && !Array.isArray(reason)) {
    const { code, message } = reason as { code?: unknown; message?: unknown };
    return {
      code: typeof code === 'string' ? code : 'store_io',
      message: typeof message === 'string' ? message : STORE_ERROR_NO_DETAIL,
    };
  }
  if (typeof reason === 'string' && reason !== '') return { code: 'store_io', message: reason };
  return { code: 'store_io', message: STORE_ERROR_UNKNOWN };
}

/** The bridge's callback facility, through which the host calls the page back. */
export interface CallbackBridge {
  transformCallback(fn: (message: unknown) => void, once?: boolean): number;
  unregisterCallback?(id: number): void;
}

export function callbackBridge(): CallbackBridge | null {
  if (typeof window === 'undefined') return null;
  try {
    const bridge = (window as unknown as Record<string, unknown>)[BRIDGE_INTERNAL_NAME] as
      Partial<CallbackBridge> | null | undefined;
    return bridge && typeof bridge.transformCallback === 'function' ? (bridge as CallbackBridge) : null;
  } catch {
    return null;
  }
}

/**
 * Listens to an event the host sends the page, handing the handler the event's payload; answers the removal
 * (a no-op without a host bridge).
 */
export function listenHostEvent(event: string, handler: (payload: unknown) => void): () => void {
  const invoke = hostInvoke();
  const bridge = callbackBridge();
  if (!invoke || !bridge) return () => undefined;
  const callback = bridge.transformCallback((message) => {
    if (message !== null && typeof message === 'object') handler((message as { payload?: unknown }).payload);
  });
  let removed = false;
  let eventId: number | null = null;
  void callHost(invoke, 'plugin:event|listen', { event, handler: callback }).then(
    (id) => {
      if (typeof id !== 'number') return;
      if (removed) void callHost(invoke, 'plugin:event|unlisten', { event, eventId: id }).catch(() => undefined);
      else eventId = id;
    },
    () => undefined,
  );
  return () => {
    if (removed) return;
    removed = true;
    if (eventId !== null) void callHost(invoke, 'plugin:event|unlisten', { event, eventId }).catch(() => undefined);
    bridge.unregisterCallback?.(callback);
  };
}
