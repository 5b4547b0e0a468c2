// The Turnstile widget of the registration form. It reports a token (or '' when the token is gone) and
// its failure kind (or null once it rendered).
import { useEffect, useRef } from 'react';
import {
  TURNSTILE_SITE_KEY,
  WIDGET_ELEMENT_ID,
  loadTurnstileScript,
  turnstileApi,
  type HumanCheckFailure,
} from './humanCheck';

export interface HumanCheckWidgetProps {
  onToken: (token: string) => void;
  onFailure: (failure: HumanCheckFailure | null) => void;
  siteKey?: string;
  load?: () => Promise<void>;
}

export function HumanCheckWidget({
  onToken,
  onFailure,
  siteKey = TURNSTILE_SITE_KEY,
  load = loadTurnstileScript,
}: HumanCheckWidgetProps) {
  const container = useRef<HTMLDivElement>(null);
  const callbacks = useRef({ onToken, onFailure });
  callbacks.current = { onToken, onFailure };

  useEffect(() => {
    let live = true;
    let widgetId: string | undefined;
    const report = (failure: HumanCheckFailure | null) => live && callbacks.current.onFailure(failure);
    const token = (value: string) => live && callbacks.current.onToken(value);
    if (!container.current || typeof document === 'undefined') {
      report('blocked');
      return undefined;
    }
    load().then(
      () => {
        if (!live) return;
        if (siteKey === '') return report('unsupported');
        const api = turnstileApi();
        const element = document.getElementById(WIDGET_ELEMENT_ID);
        if (!api || !element) return report('blocked');
        widgetId = api.render(element, {
          sitekey: siteKey,
          callback: (value: string) => token(value),
          'expired-callback': () => {
            token('');
            report('expired');
          },
          'error-callback': () => {
            token('');
            report('blocked');
          },
        });
        report(null);
      },
      () => report('blocked'),
    );
    return () => {
      live = false;
      if (widgetId !== undefined) {
        try {
          turnstileApi()?.remove(widgetId);
        } catch {
          /* the widget is gone already */
        }
      }
    };
  }, [siteKey, load]);

  return <div ref={container} id={WIDGET_ELEMENT_ID} className="auth-turnstile" />;
}
