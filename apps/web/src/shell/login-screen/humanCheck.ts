// The human check of the registration form (Cloudflare Turnstile): one script load per page, shared by
// every widget, and the captions of its failures.

export type HumanCheckFailure = 'expired' | 'blocked' | 'unsupported';

export const TURNSTILE_SCRIPT_URL = 'https://challenges.cloudflare.com/turnstile/v0/api.js';
export const WIDGET_ELEMENT_ID = 'quorbench-turnstile';

/** The deployment's public site key; without one the widget reports "unsupported". */
export const TURNSTILE_SITE_KEY: string = (import.meta.env.VITE_QUOR_TURNSTILE_SITE_KEY as string | undefined) ?? '';

export const HUMAN_CHECK_CAPTIONS: Record<HumanCheckFailure, string> = {
  expired: 'Проверка (captcha) истекла. Пройдите её ещё раз.',
  unsupported: 'Проверка (captcha) недоступна в этом браузере.',
  blocked:
    'Не удалось загрузить проверку (captcha). Она могла быть заблокирована блокировщиком: отключите его, проверьте соединение и повторите попытку.',
};

export interface TurnstileApi {
  render(container: HTMLElement, options: Record<string, unknown>): string | undefined;
  remove(widgetId: string): void;
}

let scriptLoad: Promise<void> | null = null;

/** Adds the script at most once per page; a failed load stays failed for the page's life. */
export function loadTurnstileScript(doc: Document = document): Promise<void> {
  if (scriptLoad) return scriptLoad;
  scriptLoad = new Promise<void>((resolve, reject) => {
    const script = doc.createElement('script');
    script.src = TURNSTILE_SCRIPT_URL;
    script.async = true;
    script.defer = true;
    script.crossOrigin = 'anonymous';
    script.addEventListener('load', () => resolve());
    script.addEventListener('error', () => reject(new Error('the human check script did not load')));
    doc.head.appendChild(script);
  });
  // Widgets read the outcome; an unobserved rejection is not an error of the page.
  scriptLoad.catch(() => {});
  return scriptLoad;
}

/** Forgets the shared load (tests only). */
export function resetTurnstileScriptForTests(): void {
  scriptLoad = null;
}

export function turnstileApi(): TurnstileApi | null {
  if (typeof window === 'undefined') return null;
  const api = (window as unknown as { turnstile?: unknown }).turnstile;
  if (api && typeof (api as TurnstileApi).render === 'function') return api as TurnstileApi;
  return null;
}
