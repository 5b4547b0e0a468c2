// The page's client of the host's desktop notifications. It never raises: every failure is an outcome.
import { cutEndingWithEllipsis } from '../../shell/services/api/redact';
import { callHost, resolveInvoke, type InvokeOption } from '../../shell/services/bridge';
import { isObject } from '../../values';

export const NOTIFICATION_TITLE_MAX = 80;
export const NOTIFICATION_BODY_MAX = 160;

export interface NotificationOutcome {
  delivered: boolean;
  permission: string;
  reason: string | null;
}

export interface NotificationPermission {
  permission: string;
  granted: boolean;
}

export interface DesktopNotificationBridge {
  readonly available: boolean;
  permission(): Promise<NotificationPermission>;
  requestPermission(): Promise<NotificationPermission>;
  notify(title: string, body: string): Promise<NotificationOutcome>;
}

const UNKNOWN: NotificationPermission = Object.freeze({ permission: 'unknown', granted: false });

/** Over the injected invoke function, else the host's, looked up once when the bridge is made. */
export function createDesktopNotificationBridge(options?: InvokeOption): DesktopNotificationBridge {
  const invoke = resolveInvoke(options);
  const ask = async (cmd: string): Promise<NotificationPermission> => {
    if (!invoke) return UNKNOWN;
    try {
      const reply = await callHost(invoke, cmd);
      if (!isObject(reply)) return UNKNOWN;
      return {
        permission: typeof reply['permission'] === 'string' ? reply['permission'] : 'unknown',
        granted: reply['granted'] === true,
      };
    } catch {
      return UNKNOWN;
    }
  };
  return {
    available: invoke !== null,
    permission: () => ask('companion_notification_permission'),
    requestPermission: () => ask('companion_notification_request_permission'),
    async notify(title, body) {
      if (!invoke) return { delivered: false, permission: 'unknown', reason: 'unavailable' };
      const payload = {
        title: cutEndingWithEllipsis(title, NOTIFICATION_TITLE_MAX),
        body: cutEndingWithEllipsis(body, NOTIFICATION_BODY_MAX),
      };
      try {
        const reply = await callHost(invoke, 'notify_companion', { payload });
        if (!isObject(reply) || typeof reply['delivered'] !== 'boolean')
          return { delivered: false, permission: 'unknown', reason: 'delivery_failed' };
        return {
          delivered: reply['delivered'],
          permission: typeof reply['permission'] === 'string' ? reply['permission'] : 'unknown',
          reason: typeof reply['reason'] === 'string' ? reply['reason'] : null,
        };
      } catch (error) {
        const code = isObject(error) && typeof error['code'] === 'string' ? error['code'].trim() : '';
        return { delivered: false, permission: 'unknown', reason: code || 'delivery_failed' };
      }
    },
  };
}
