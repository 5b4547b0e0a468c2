// The daemon's usage-statistics status while a section that shows it is open: polled, refreshed on focus
// and visibility, and written through its two switches.
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  DAEMON_SILENT,
  createTelemetryStatusPoller,
  isAccountLinkEnabled,
  onAccountLinkChange,
  pageAccountLink,
  setAccountLinkEnabled,
  type StatusPoller,
  type TelemetryStatus,
} from '../../../daemon/settingsClients';
import { messageOf, usePanelDeps } from '../panelDeps';

export interface DaemonStatusHook {
  status: TelemetryStatus | null;
  loadError: string | null;
  saving: 'enabled' | 'autoUpdate' | null;
  saveError: string | null;
  setEnabled(on: boolean): void;
  setAutoUpdate(on: boolean): void;
  linkAccount: boolean;
  setLinkAccount(on: boolean): void;
}

export const LINK_NUDGE_MS = 30_000;

export function useDaemonStatus(active: boolean): DaemonStatusHook {
  const { fetchTelemetryStatus, setTelemetryConfig, isSignedIn } = usePanelDeps();
  const lastNudge = useRef(-Infinity);
  const [status, setStatus] = useState<TelemetryStatus | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saving, setSaving] = useState<'enabled' | 'autoUpdate' | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [linkAccount, setLink] = useState(isAccountLinkEnabled);
  const poller = useRef<StatusPoller | null>(null);

  useEffect(() => {
    if (!active) return undefined;
    const p = createTelemetryStatusPoller({
      fetchStatus: (signal) => fetchTelemetryStatus(signal),
      onStatus: (next) => {
        setStatus(next);
        setLoadError(null);
        // A daemon that lost the account token is asked to take it again, at most every 30 s.
        if (
          next.enabled &&
          !next.account &&
          isAccountLinkEnabled() &&
          isSignedIn() &&
          Date.now() - lastNudge.current >= LINK_NUDGE_MS
        ) {
          lastNudge.current = Date.now();
          pageAccountLink()?.resend();
          p.changed();
        }
      },
      onError: (text) => setLoadError(text),
    });
    poller.current = p;
    p.refresh();
    const refresh = () => p.refresh();
    const visible = () => {
      if (document.visibilityState === 'visible') p.refresh();
    };
    window.addEventListener('focus', refresh);
    document.addEventListener('visibilitychange', visible);
    return () => {
      window.removeEventListener('focus', refresh);
      document.removeEventListener('visibilitychange', visible);
      p.dispose();
      poller.current = null;
    };
  }, [active, fetchTelemetryStatus, isSignedIn]);

  useEffect(() => onAccountLinkChange(() => setLink(isAccountLinkEnabled())), []);

  const write = useCallback(
    (field: 'enabled' | 'autoUpdate', on: boolean) => {
      setSaving(field);
      setSaveError(null);
      setTelemetryConfig(field === 'enabled' ? { enabled: on } : { autoUpdate: on })
        .then((next) => {
          setStatus(next);
          setLoadError(null);
          poller.current?.changed(next);
        })
        .catch((error: unknown) => setSaveError(`Настройка не сохранена: ${messageOf(error) || DAEMON_SILENT}`))
        .finally(() => setSaving(null));
    },
    [setTelemetryConfig],
  );

  return {
    status,
    loadError,
    saving,
    saveError,
    setEnabled: (on) => write('enabled', on),
    setAutoUpdate: (on) => write('autoUpdate', on),
    linkAccount,
    setLinkAccount: (on) => {
      setAccountLinkEnabled(on);
      setLink(on);
      poller.current?.changed();
    },
  };
}
