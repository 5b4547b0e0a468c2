// The periodic update check behind the banner and the help dialog: every six hours while the window is
// visible, single-flight, with the version the user hid remembered across restarts.
import { useEffect, useSyncExternalStore } from 'react';
import { appVersion } from '../shell/reports/environment';
import { readStorage, writeStorage } from '../shell/services/storage';
import { UpdateInstaller, type UpdateInstallState } from './installer';
import {
  UPDATE_MANIFEST_URL,
  checkForUpdate,
  describeUpdateDecision,
  detectUpdatePlatform,
  readHostPackageFamily,
  type HostPackageFamily,
  type ManifestFetch,
  type UpdateDecision,
  type UpdatePlatform,
} from './manifest';
import { errorText } from '../values';

export const UPDATE_CHECK_INTERVAL_MS = 21_600_000;
export const UPDATE_DISMISSED_KEY = 'quorbench.update-dismissed-version';
export const CHECKING_TEXT = 'Проверяем обновления…';

export type UpdateCheckerPhase = 'idle' | 'checking' | 'available' | 'current' | 'unavailable';

export interface UpdateCheckerState {
  phase: UpdateCheckerPhase;
  decision: UpdateDecision | null;
  message: string;
  dismissed: boolean;
  lastCheckedAt: number | null;
  manualCheck: boolean;
  install: UpdateInstallState;
}

export interface UpdateCheckerOptions {
  currentVersion?: string;
  manifestUrl?: string;
  platform?: UpdatePlatform;
  fetch?: ManifestFetch;
  readFamily?: () => Promise<HostPackageFamily | null>;
  makeInstaller?: (platform: UpdatePlatform) => UpdateInstaller;
  now?: () => number;
  setTimeout?: (fn: () => void, ms: number) => unknown;
  clearTimeout?: (handle: unknown) => void;
  document?: Pick<Document, 'visibilityState' | 'addEventListener'> | null;
}

function storedVersion(key: string): string | null {
  const value = readStorage(key);
  return value !== null && value.trim() !== '' ? value.trim() : null;
}

export class UpdateChecker {
  private state: UpdateCheckerState;
  private readonly listeners = new Set<(state: UpdateCheckerState) => void>();
  private platform: UpdatePlatform;
  private installer: UpdateInstaller;
  private offInstaller: () => void;
  private dismissedVersion: string | null = storedVersion(UPDATE_DISMISSED_KEY);
  private timer: unknown = null;
  private running: Promise<UpdateDecision> | null = null;
  private started = false;
  private familyAsked = false;
  private manualRun = false;
  private readonly o: UpdateCheckerOptions;

  constructor(options: UpdateCheckerOptions = {}) {
    this.o = options;
    this.platform = options.platform ?? detectUpdatePlatform();
    this.installer = this.makeInstaller(this.platform);
    this.offInstaller = this.followInstaller();
    this.state = {
      phase: 'idle',
      decision: null,
      message: '',
      dismissed: false,
      lastCheckedAt: null,
      manualCheck: false,
      install: this.installer.getState(),
    };
  }

  getState(): UpdateCheckerState {
    return this.state;
  }

  subscribe(listener: (state: UpdateCheckerState) => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  start(): void {
    if (this.started) return;
    this.started = true;
    this.doc()?.addEventListener('visibilitychange', () => {
      if (this.visible() && this.timer === null && this.running === null) this.schedule(0);
    });
    this.schedule(0);
  }

  checkNow({ manual = false }: { manual?: boolean } = {}): Promise<UpdateDecision> {
    if (this.running) {
      // A click on "check" while the timer's check runs makes that check the user's: its result is shown.
      if (manual && !this.manualRun) {
        this.manualRun = true;
        this.publish({ manualCheck: true });
      }
      return this.running;
    }
    const run = this.check(manual).finally(() => {
      this.running = null;
    });
    this.running = run;
    return run;
  }

  dismiss(): void {
    const d = this.state.decision;
    if (this.state.phase === 'available' && d?.status === 'available') {
      this.dismissedVersion = d.manifest.version;
      writeStorage(UPDATE_DISMISSED_KEY, d.manifest.version);
      this.publish({ dismissed: true });
      return;
    }
    this.clearManualResult();
  }

  clearManualResult(): void {
    if (this.state.install.step === 'failed') this.installer.clearFailure();
    const s = this.state;
    if (s.manualCheck && (s.phase === 'current' || s.phase === 'unavailable') && s.install.step === 'idle') {
      this.publish({ phase: 'idle', decision: null, message: '', manualCheck: false, dismissed: false });
    }
  }

  startInstall(kind?: string | null): Promise<UpdateInstallState> | null {
    const d = this.state.decision;
    if (this.state.phase !== 'available' || d?.status !== 'available') return null;
    return this.installer.start(d, kind);
  }

  restart(): Promise<boolean> {
    return this.installer.restart();
  }

  // ---- internals -----------------------------------------------------------------------------------

  private makeInstaller(platform: UpdatePlatform): UpdateInstaller {
    return this.o.makeInstaller ? this.o.makeInstaller(platform) : new UpdateInstaller(platform);
  }

  private followInstaller(): () => void {
    return this.installer.subscribe((install) => this.publish({ install }));
  }

  private doc() {
    if (this.o.document !== undefined) return this.o.document;
    return typeof document === 'undefined' ? null : document;
  }

  private visible(): boolean {
    const doc = this.doc();
    return !doc || doc.visibilityState !== 'hidden';
  }

  private schedule(delay: number): void {
    const set = this.o.setTimeout ?? ((fn: () => void, ms: number) => setTimeout(fn, ms));
    this.timer = set(() => {
      this.timer = null;
      if (!this.visible()) return;
      void this.checkNow({ manual: false }).then(() => {
        if (this.timer === null) this.schedule(UPDATE_CHECK_INTERVAL_MS);
      });
    }, delay);
  }

  private async check(manual: boolean): Promise<UpdateDecision> {
    this.manualRun = manual;
    if (!this.familyAsked) {
      this.familyAsked = true;
      const family = await (this.o.readFamily ?? (() => readHostPackageFamily()))().catch(() => null);
      if (family) {
        this.platform = { ...this.platform, linuxFamily: family.family, appimage: family.appimage };
        if (this.installer.getState().step === 'idle') {
          this.offInstaller();
          this.installer = this.makeInstaller(this.platform);
          this.offInstaller = this.followInstaller();
          this.publish({ install: this.installer.getState() });
        }
      }
    }
    this.publish({ phase: 'checking', message: CHECKING_TEXT, manualCheck: this.manualRun });
    let decision: UpdateDecision;
    try {
      decision = await checkForUpdate(
        this.o.currentVersion ?? appVersion(),
        this.o.manifestUrl ?? UPDATE_MANIFEST_URL,
        this.platform,
        this.o.fetch,
      );
    } catch (error) {
      decision = {
        status: 'unavailable',
        currentVersion: this.o.currentVersion ?? appVersion(),
        reason: 'network',
        detail: errorText(error),
      };
    }
    const lastCheckedAt = (this.o.now ?? Date.now)();
    const message = describeUpdateDecision(decision);
    if (decision.status === 'available') {
      const version = decision.manifest.version;
      if (this.dismissedVersion !== null && this.dismissedVersion !== version) {
        this.dismissedVersion = null;
        writeStorage(UPDATE_DISMISSED_KEY, '');
      }
      this.publish({
        phase: 'available',
        decision,
        message,
        lastCheckedAt,
        dismissed: this.dismissedVersion === version,
      });
    } else {
      this.publish({
        phase: decision.status === 'up-to-date' ? 'current' : 'unavailable',
        decision,
        message,
        lastCheckedAt,
        dismissed: false,
      });
    }
    return decision;
  }

  private publish(patch: Partial<UpdateCheckerState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) {
      try {
        listener(this.state);
      } catch {
        /* a failing listener does not stop the others */
      }
    }
  }
}

let shared: UpdateChecker | null = null;

/** The page's one checker, made on first use. */
export function updateChecker(): UpdateChecker {
  shared ??= new UpdateChecker();
  return shared;
}

export interface UpdateCheckerHandle {
  state: UpdateCheckerState;
  checkNow: () => void;
  dismiss: () => void;
  clear: () => void;
  install: (kind: string) => void;
  restart: () => void;
}

export function useUpdateChecker(checker: UpdateChecker = updateChecker()): UpdateCheckerHandle {
  const state = useSyncExternalStore(
    (fn) => checker.subscribe(fn),
    () => checker.getState(),
  );
  useEffect(() => {
    checker.start();
  }, [checker]);
  return {
    state,
    checkNow: () => void checker.checkNow({ manual: true }),
    dismiss: () => checker.dismiss(),
    clear: () => checker.clearManualResult(),
    install: (kind) => void checker.startInstall(kind),
    restart: () => void checker.restart(),
  };
}
