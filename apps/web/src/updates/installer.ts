// Carries an available update to an installed one, or to the manual step the user has to take: one of
// five routes, the host commands of each in order, and one published state record with the Russian texts.
import { callHost, resolveInvoke, type InvokeFn, type InvokeOption } from '../shell/services/bridge';
import { describeUpdateDecision, type ManifestArchive, type UpdateDecision, type UpdatePlatform } from './manifest';
import { errorText, textsOf } from '../values';

export type InstallStep =
  | 'idle'
  | 'downloading'
  | 'verifying'
  | 'awaiting-elevation'
  | 'installing'
  | 'installed'
  | 'failed'
  | 'cancelled'
  | 'manual';
export type InstallMethod = 'none' | 'appimage' | 'package' | 'installer' | 'download';

export interface UpdateInstallState {
  step: InstallStep;
  method: InstallMethod;
  fileName: string | null;
  filePath: string | null;
  command: string | null;
  manualCommand: string | null;
  code: string | null;
  message: string;
  canRestart: boolean;
}

export const IDLE_INSTALL_STATE: UpdateInstallState = Object.freeze({
  step: 'idle',
  method: 'none',
  fileName: null,
  filePath: null,
  command: null,
  manualCommand: null,
  code: null,
  message: '',
  canRestart: false,
});

export const APPIMAGE_PROGRESS_INTERVAL_MS = 250;

const INSTALLER_MESSAGE =
  'Откроется установщик Windows. SmartScreen покажет предупреждение: установщик не подписан сертификатом. Выберите «Подробнее» → «Выполнить в любом случае».';
const NO_ARTIFACT_MESSAGE = 'В манифесте нет файла для вашей системы — скачайте вручную со страницы загрузок.';
const INSTALLING_MESSAGE = 'Устанавливаем пакет…';
const SIGNAL_DETAIL = 'pkexec was terminated before it reported an exit status';

/** The program and its arguments joined by spaces; only the last argument is single-quoted for a shell. */
export function manualCommandLine(program: string, args: readonly string[]): string {
  if (args.length === 0) return program;
  const last = `'${args[args.length - 1]!.replace(/'/g, `'\\''`)}'`;
  return [program, ...args.slice(0, -1), last].join(' ');
}

export function downloadingMessage(fileName: string | null, percent?: number | null): string {
  const name = (fileName ?? '').trim() || 'обновление';
  return `Скачиваем ${name}…${percent === undefined || percent === null ? '' : ` ${percent}%`}`;
}

// Host answers, normalised before use.
interface Answer {
  ok: boolean;
  code: string;
  detail: string | null;
  path: string | null;
  program: string;
  command: string;
  args: string[];
  argv: string[];
  exitCode: number | null;
}

function normalise(value: unknown): Answer {
  const v =
    value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  const trimmed = (x: unknown) => (typeof x === 'string' && x.trim() !== '' ? x.trim() : null);
  return {
    ok: v['ok'] === true,
    code: typeof v['code'] === 'string' && v['code'] !== '' ? v['code'] : 'unknown',
    detail: trimmed(v['detail']),
    path: trimmed(v['path']),
    program: typeof v['program'] === 'string' ? v['program'] : '',
    command: typeof v['command'] === 'string' ? v['command'] : '',
    args: textsOf(v['args']),
    argv: textsOf(v['argv']),
    exitCode: typeof v['exitCode'] === 'number' && Number.isFinite(v['exitCode']) ? v['exitCode'] : null,
  };
}

function finite(x: unknown): number {
  return typeof x === 'number' && Number.isFinite(x) ? x : 0;
}

type Fields = Partial<UpdateInstallState> & { detail?: string | null; percent?: number | null };

function messageFor(
  s: UpdateInstallState,
  f: Fields,
  extra: { decisionText?: string; url?: string; os?: string },
): string {
  switch (s.step) {
    case 'idle':
      return '';
    case 'downloading':
      return downloadingMessage(s.fileName, f.percent);
    case 'verifying':
      return 'Проверяем контрольную сумму…';
    case 'awaiting-elevation':
      return `Подтвердите установку в системном запросе (pkexec). Команда: ${s.command ?? ''}`;
    case 'installing':
      return s.method === 'installer' ? INSTALLER_MESSAGE : INSTALLING_MESSAGE;
    case 'installed':
      return s.method === 'appimage'
        ? 'Обновление установлено. Перезапустите приложение.'
        : 'Пакет установлен. Перезапустите приложение, чтобы запустить новую версию.';
    case 'failed':
      return `Не удалось установить обновление: ${(f.detail ?? '').trim() || s.code || 'unknown'}`;
    case 'cancelled':
      return 'Установка отменена: запрос прав администратора отклонён. Ничего не изменено.';
    case 'manual': {
      const manual = s.manualCommand ?? s.command ?? '';
      switch (s.code) {
        case 'pkexec-missing':
          return `Интерактивный запрос прав (pkexec/polkit) недоступен в этой системе. Пакет уже скачан: ${s.filePath ?? ''}. Установите его вручную: ${manual}`;
        case 'no-polkit-agent':
          return `Нет графического агента polkit, поэтому запрос пароля показать не удалось. Пакет уже скачан: ${s.filePath ?? ''}. Установите его вручную: ${manual}`;
        case 'not-an-appimage':
          return 'Эта установка не является AppImage: обновите пакет через менеджер пакетов системы.';
        case 'installer-launched':
          return INSTALLER_MESSAGE;
        case 'download': {
          const url = extra.url ?? '';
          if (extra.os === 'android') {
            const head =
              'Прямого обновления на Android нет: скачайте APK и установите его вручную (Play Protect покажет «Установить всё равно»).';
            return url ? `${head}\n${url}` : head;
          }
          return [(extra.decisionText ?? '').trim(), url].filter((t) => t !== '').join('\n');
        }
        default:
          return NO_ARTIFACT_MESSAGE;
      }
    }
  }
}

export type InstallListener = (state: UpdateInstallState) => void;

export interface UpdateInstallerOptions extends InvokeOption {
  /** Replaceable for tests: the progress poll's timer. */
  setInterval?: (fn: () => void, ms: number) => unknown;
  clearInterval?: (handle: unknown) => void;
}

export class UpdateInstaller {
  readonly platform: UpdatePlatform;
  private state: UpdateInstallState = IDLE_INSTALL_STATE;
  private readonly listeners = new Set<InstallListener>();
  private run = 0;
  private inFlight: Promise<UpdateInstallState> | null = null;
  private timer: unknown = null;
  private readonly options: UpdateInstallerOptions;

  constructor(platform: UpdatePlatform, options: UpdateInstallerOptions = {}) {
    this.platform = platform;
    this.options = options;
  }

  getState(): UpdateInstallState {
    return this.state;
  }

  subscribe(listener: InstallListener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  start(decision: UpdateDecision, kind?: string | null): Promise<UpdateInstallState> {
    if (this.inFlight) return this.inFlight;
    const run = ++this.run;
    this.stopTimer();
    const operation = this.follow(run, decision, kind ?? null).catch((error: unknown) =>
      this.publish(run, { step: 'failed', code: 'invoke-failed', detail: errorText(error) }),
    );
    this.inFlight = operation.finally(() => {
      if (this.run === run) this.inFlight = null;
    });
    return this.inFlight;
  }

  /** Puts a failed install aside, so that its notice can be closed; any other step is kept. */
  clearFailure(): void {
    if (this.state.step !== 'failed' || this.inFlight) return;
    this.state = IDLE_INSTALL_STATE;
    for (const listener of [...this.listeners]) {
      try {
        listener(this.state);
      } catch {
        /* a failing listener does not stop the others */
      }
    }
  }

  async restart(): Promise<boolean> {
    const invoke = resolveInvoke(this.options);
    if (!invoke) return false;
    try {
      await callHost(invoke, 'plugin:process|restart');
      return true;
    } catch {
      return false;
    }
  }

  // ---- the routes ----------------------------------------------------------------------------------

  private async follow(run: number, decision: UpdateDecision, kind: string | null): Promise<UpdateInstallState> {
    let target: ManifestArchive | null = decision.status === 'available' ? decision.target : null;
    if (kind && decision.status === 'available') target = decision.candidates.find((c) => c.kind === kind) ?? null;
    const p = this.platform;
    const route: InstallMethod =
      p.os === 'linux' && p.inShell && p.appimage
        ? 'appimage'
        : !target
          ? 'none'
          : target.kind === 'deb' || target.kind === 'rpm'
            ? 'package'
            : target.kind === 'nsis' || target.kind === 'msi'
              ? 'installer'
              : 'download';
    const invoke = resolveInvoke(this.options);
    if (!invoke && (route === 'appimage' || route === 'package' || route === 'installer')) {
      const name = target?.name ?? null;
      const manualCommand =
        target?.kind === 'deb' && name
          ? manualCommandLine('sudo', ['apt-get', 'install', '-y', name])
          : target?.kind === 'rpm' && name
            ? manualCommandLine('sudo', ['rpm', '-U', name])
            : null;
      return this.publish(run, { step: 'manual', method: route, code: 'no-artifact', fileName: name, manualCommand });
    }
    switch (route) {
      case 'appimage':
        return this.appimage(run, invoke!, target);
      case 'package':
        return this.packageRoute(run, invoke!, target!);
      case 'installer':
        return this.installerRoute(run, invoke!, target!);
      case 'download': {
        // The text names the file the user chose, not the one the manifest preferred.
        const decisionText = describeUpdateDecision(
          decision.status === 'available' ? { ...decision, target } : decision,
        );
        return this.publish(
          run,
          { step: 'manual', method: 'download', code: 'download', fileName: target!.name },
          { decisionText, url: target!.url, os: p.os },
        );
      }
      default:
        return this.publish(run, {
          step: 'manual',
          method: 'none',
          code: 'no-artifact',
          fileName: target?.name ?? null,
        });
    }
  }

  /** The shared download; null when it failed (the failure is already published). */
  private async download(
    run: number,
    invoke: InvokeFn,
    method: InstallMethod,
    target: ManifestArchive,
  ): Promise<string | null> {
    const fileName = target.name;
    this.publish(run, { step: 'downloading', method, fileName });
    let answer: Answer;
    try {
      answer = normalise(
        await callHost(invoke, 'fetch_update_package', { fileName, url: target.url, sha256: target.sha256 }),
      );
    } catch (error) {
      this.publish(run, { step: 'failed', method, fileName, code: 'invoke-failed', detail: errorText(error) });
      return null;
    }
    if (answer.ok && !answer.path) {
      this.publish(run, {
        step: 'failed',
        method,
        fileName,
        code: 'missing-path',
        detail: 'the download reported success without a verified file path',
      });
      return null;
    }
    if (!answer.ok) {
      const detail =
        answer.code === 'checksum-mismatch'
          ? 'контрольная сумма обновления не совпала'
          : (answer.detail ?? answer.code);
      this.publish(run, { step: 'failed', method, fileName, code: answer.code, detail });
      return null;
    }
    this.publish(run, { step: 'verifying', method, fileName, filePath: answer.path });
    return answer.path;
  }

  private async packageRoute(run: number, invoke: InvokeFn, target: ManifestArchive): Promise<UpdateInstallState> {
    const path = await this.download(run, invoke, 'package', target);
    if (path === null) return this.state;
    const base = { method: 'package' as const, fileName: target.name, filePath: path };
    const args = { format: target.kind, path };
    let plan: Answer;
    try {
      plan = normalise(await callHost(invoke, 'plan_local_package_install', args));
    } catch (error) {
      return this.publish(run, { ...base, step: 'failed', code: 'invoke-failed', detail: errorText(error) });
    }
    const manualCommand = plan.args.length > 0 ? manualCommandLine('sudo', plan.args) : null;
    const command = plan.command;
    if (!plan.ok) {
      if (plan.code === 'pkexec-missing')
        return this.publish(run, { ...base, step: 'manual', code: plan.code, command, manualCommand });
      return this.publish(run, {
        ...base,
        step: 'failed',
        code: plan.code,
        command,
        manualCommand,
        detail: plan.detail ?? plan.code,
      });
    }
    this.publish(run, { ...base, step: 'awaiting-elevation', command, manualCommand });
    let result: Answer;
    try {
      result = normalise(await callHost(invoke, 'install_local_package', args));
    } catch (error) {
      return this.publish(run, { ...base, step: 'failed', code: 'invoke-failed', detail: errorText(error) });
    }
    // The host plans again for the install; anything but the vector the user was shown is refused.
    const plannedProgram = plan.program;
    const sameVector = result.argv.length === plan.args.length && result.argv.every((a, i) => a === plan.args[i]);
    if (result.program !== plannedProgram || !sameVector) {
      const shown = manualCommandLine(result.program || plannedProgram, result.argv);
      return this.publish(run, {
        ...base,
        step: 'failed',
        code: 'argv-mismatch',
        command,
        detail: `argv-mismatch: ${shown}`,
      });
    }
    if (result.ok && result.exitCode === 0)
      return this.publish(run, { ...base, step: 'installed', code: 'ok', canRestart: true });
    if (result.code === 'elevation-cancelled' || result.code === 'elevation-denied') {
      return this.publish(run, { ...base, step: 'cancelled', code: result.code, manualCommand });
    }
    if (result.code === 'no-polkit-agent' || result.code === 'pkexec-missing') {
      return this.publish(run, { ...base, step: 'manual', code: result.code, manualCommand });
    }
    const detail =
      result.detail ??
      (result.code === 'ok' || result.code === 'unknown'
        ? result.exitCode === null
          ? SIGNAL_DETAIL
          : `pkexec exited with status ${result.exitCode}`
        : result.code);
    return this.publish(run, { ...base, step: 'failed', code: result.code, manualCommand, detail });
  }

  private async installerRoute(run: number, invoke: InvokeFn, target: ManifestArchive): Promise<UpdateInstallState> {
    const path = await this.download(run, invoke, 'installer', target);
    if (path === null) return this.state;
    const base = { method: 'installer' as const, fileName: target.name, filePath: path };
    this.publish(run, { ...base, step: 'installing' });
    let answer: Answer;
    try {
      answer = normalise(await callHost(invoke, 'launch_downloaded_installer', { path }));
    } catch (error) {
      return this.publish(run, { ...base, step: 'failed', code: 'invoke-failed', detail: errorText(error) });
    }
    if (answer.ok) return this.publish(run, { ...base, step: 'manual', code: 'installer-launched' });
    return this.publish(run, { ...base, step: 'failed', code: answer.code, detail: answer.detail ?? answer.code });
  }

  private async appimage(run: number, invoke: InvokeFn, target: ManifestArchive | null): Promise<UpdateInstallState> {
    const base = { method: 'appimage' as const, fileName: target?.name ?? null };
    this.publish(run, { ...base, step: 'downloading' });
    this.startTimer(run, invoke);
    let answer: Answer;
    try {
      answer = normalise(await callHost(invoke, 'apply_appimage_update'));
    } catch (error) {
      this.stopTimer();
      return this.publish(run, { ...base, step: 'failed', code: 'invoke-failed', detail: errorText(error) });
    }
    this.stopTimer();
    if (answer.ok) return this.publish(run, { ...base, step: 'installed', code: 'ok', canRestart: true });
    if (answer.code === 'not-an-appimage') return this.publish(run, { ...base, step: 'manual', code: answer.code });
    return this.publish(run, { ...base, step: 'failed', code: answer.code, detail: answer.detail ?? answer.code });
  }

  private startTimer(run: number, invoke: InvokeFn): void {
    const every = this.options.setInterval ?? ((fn: () => void, ms: number) => setInterval(fn, ms));
    this.timer = every(() => void this.poll(run, invoke), APPIMAGE_PROGRESS_INTERVAL_MS);
  }

  private stopTimer(): void {
    if (this.timer === null) return;
    (this.options.clearInterval ?? ((h: unknown) => clearInterval(h as ReturnType<typeof setInterval>)))(this.timer);
    this.timer = null;
  }

  private async poll(run: number, invoke: InvokeFn): Promise<void> {
    let raw: unknown;
    try {
      raw = await callHost(invoke, 'appimage_update_progress');
    } catch {
      return;
    }
    if (run !== this.run || (this.state.step !== 'downloading' && this.state.step !== 'installing')) return;
    const v = raw !== null && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
    const phase = typeof v['phase'] === 'string' && v['phase'] !== '' ? v['phase'] : 'idle';
    const base = { method: 'appimage' as const, fileName: this.state.fileName };
    if (phase === 'installing') {
      this.publish(run, { ...base, step: 'installing' });
    } else if (phase === 'downloading') {
      const total = finite(v['total']);
      const percent =
        total === 0 ? null : Math.min(100, Math.max(0, Math.floor((finite(v['downloaded']) / total) * 100 + 0.5)));
      this.publish(run, { ...base, step: 'downloading', percent });
    }
  }

  private publish(
    run: number,
    fields: Fields,
    extra: { decisionText?: string; url?: string; os?: string } = {},
  ): UpdateInstallState {
    if (run !== this.run) return this.state;
    const { detail: _detail, percent: _percent, ...own } = fields;
    const next: UpdateInstallState = { ...IDLE_INSTALL_STATE, ...own, message: '' };
    next.message = messageFor(next, fields, extra);
    this.state = next;
    for (const listener of [...this.listeners]) {
      try {
        listener(next);
      } catch {
        /* a failing listener does not stop the others */
      }
    }
    return next;
  }
}
