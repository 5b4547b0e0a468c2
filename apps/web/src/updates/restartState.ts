// Whether a newer version was installed underneath the running one, and the relaunch that applies it.
// Neither exists in a plain browser or in the phone's webview.
import { callHost, resolveInvoke, type InvokeFn, type InvokeOption } from '../shell/services/bridge';
import { isMobileText, probeRootEnvironment } from '../shell/rootChoice';
import { errorMessage } from '../values';

export type RestartNoticeState =
  | { kind: 'unknown' }
  | { kind: 'unsupported' }
  | { kind: 'current'; running: string; installed: string }
  | { kind: 'restart-needed'; running: string; installed: string; source: string };

export const RESTART_DISMISSED_KEY = 'quorbench.restart-notice-dismissed-version';
export const RESTART_POLL_MS = 1_800_000;
export const RESTART_FOCUS_MIN_MS = 60_000;
export const RELAUNCH_FAILED = 'Не удалось перезапустить приложение. Закройте его и откройте снова.';

const SOURCES = ['dpkg', 'rpm', 'inode', 'unknown'];

function mobileWebview(): boolean {
  const env = probeRootEnvironment(typeof window === 'undefined' ? undefined : window);
  return env.isShellWebview && isMobileText(env.platformHint, env.userAgent);
}

function desktopInvoke(options?: InvokeOption): InvokeFn | null {
  const invoke = resolveInvoke(options);
  return invoke && !mobileWebview() ? invoke : null;
}

export async function readInstalledUpdateState(options?: InvokeOption): Promise<RestartNoticeState> {
  const invoke = desktopInvoke(options);
  if (!invoke) return { kind: 'unsupported' };
  let answer: unknown;
  try {
    answer = await callHost(invoke, 'installed_update_state');
  } catch {
    return { kind: 'unknown' };
  }
  if (answer === null || typeof answer !== 'object' || Array.isArray(answer)) return { kind: 'unknown' };
  const a = answer as Record<string, unknown>;
  const running = typeof a['running'] === 'string' ? a['running'].trim() : '';
  const source = typeof a['source'] === 'string' ? a['source'].trim() : '';
  const installed = a['installed'];
  const validInstalled = installed === null || (typeof installed === 'string' && installed.trim() !== '');
  if (running === '' || !SOURCES.includes(source) || typeof a['needs_restart'] !== 'boolean' || !validInstalled)
    return { kind: 'unknown' };
  const installedText = typeof installed === 'string' ? installed.trim() : null;
  if (a['needs_restart']) {
    return installedText === null
      ? { kind: 'unknown' }
      : { kind: 'restart-needed', running, installed: installedText, source };
  }
  return installedText === running ? { kind: 'current', running, installed: installedText } : { kind: 'unknown' };
}

export async function relaunchApplication(
  options?: InvokeOption,
): Promise<{ ok: true } | { ok: false; message: string }> {
  const invoke = desktopInvoke(options);
  if (!invoke) return { ok: false, message: RELAUNCH_FAILED };
  try {
    await callHost(invoke, 'relaunch_app');
    return { ok: true };
  } catch (error) {
    const text = errorMessage(error);
    return { ok: false, message: text.trim() || RELAUNCH_FAILED };
  }
}
