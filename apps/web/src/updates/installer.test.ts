import { describe, expect, it, vi } from 'vitest';
import { UpdateInstaller, manualCommandLine, type UpdateInstallState } from './installer';
import type { ManifestArchive, UpdateDecision, UpdatePlatform } from './manifest';

const LINUX: UpdatePlatform = { os: 'linux', arch: 'x86_64', linuxFamily: 'debian', appimage: false, inShell: true };
const PATH = '/home/u/.cache/dev.quorbench.ide/updates/q.deb';
const ARGS = ['/usr/bin/apt-get', 'install', '-y', PATH];
const PLAN = {
  ok: true,
  code: 'ok',
  program: 'pkexec',
  args: ARGS,
  command: `pkexec /usr/bin/apt-get install -y '${PATH}'`,
  manager: 'apt-get',
  detail: null,
};
const DOWNLOADED = { ok: true, code: 'ok', path: PATH, size: 10, sha256: 'a'.repeat(64), detail: null };
const INSTALLED = {
  ok: true,
  code: 'ok',
  program: 'pkexec',
  argv: ARGS,
  exitCode: 0,
  stdoutTail: '',
  stderrTail: '',
  detail: null,
};

function file(kind: ManifestArchive['kind'], name = `q.${kind}`): ManifestArchive {
  return {
    os: 'linux',
    arch: 'x86_64',
    kind,
    name,
    url: `https://dl.example/${name}`,
    size: 1,
    sha256: 'a'.repeat(64),
    signatureUrl: null,
  };
}

function decision(...candidates: ManifestArchive[]): UpdateDecision {
  const manifest = { version: '0.11.0', notes: '', pubDate: null, downloads: candidates, hasInventory: true };
  return { status: 'available', currentVersion: '0.10.2', manifest, target: candidates[0] ?? null, candidates };
}

/** A host that answers each command from a table (a function gets the arguments) and records the calls. */
function host(answers: Record<string, unknown>) {
  const calls: [string, unknown][] = [];
  const invoke = vi.fn(async (cmd: string, args?: unknown) => {
    calls.push([cmd, args]);
    const answer = answers[cmd];
    if (answer instanceof Error) throw answer;
    return typeof answer === 'function' ? (answer as (a: unknown) => unknown)(args) : answer;
  });
  return { invoke, calls };
}

function record(installer: UpdateInstaller): UpdateInstallState[] {
  const seen: UpdateInstallState[] = [];
  installer.subscribe((s) => seen.push(s));
  return seen;
}

describe('manualCommandLine', () => {
  it('quotes only the last argument, with a single quote written for a shell', () => {
    expect(manualCommandLine('sudo', ['apt-get', 'install', '-y', "it's.deb"])).toBe(
      `sudo apt-get install -y 'it'\\''s.deb'`,
    );
    expect(manualCommandLine('sudo', [])).toBe('sudo');
  });
});

describe('package route', () => {
  it('downloads, verifies, waits for elevation and installs, carrying the file throughout', async () => {
    const { invoke, calls } = host({
      fetch_update_package: DOWNLOADED,
      plan_local_package_install: PLAN,
      install_local_package: INSTALLED,
    });
    const installer = new UpdateInstaller(LINUX, { invoke });
    const seen = record(installer);
    const final = await installer.start(decision(file('deb')));
    expect(seen.map((s) => s.step)).toEqual(['downloading', 'verifying', 'awaiting-elevation', 'installed']);
    expect(seen[2]!.message).toBe(`Подтвердите установку в системном запросе (pkexec). Команда: ${PLAN.command}`);
    expect(final).toMatchObject({
      code: 'ok',
      canRestart: true,
      fileName: 'q.deb',
      filePath: PATH,
      message: 'Пакет установлен. Перезапустите приложение, чтобы запустить новую версию.',
    });
    expect(calls.map(([c]) => c)).toEqual([
      'fetch_update_package',
      'plan_local_package_install',
      'install_local_package',
    ]);
    expect(calls[0]![1]).toEqual({ fileName: 'q.deb', url: 'https://dl.example/q.deb', sha256: 'a'.repeat(64) });
    expect(calls[2]![1]).toEqual({ format: 'deb', path: PATH });
  });

  it.each<[string, Record<string, unknown>, Partial<UpdateInstallState>]>([
    [
      'exit code 1 despite ok',
      { ...INSTALLED, exitCode: 1 },
      { step: 'failed', code: 'ok', message: 'Не удалось установить обновление: pkexec exited with status 1' },
    ],
    [
      'no exit status',
      { ...INSTALLED, ok: false, code: '', exitCode: null },
      {
        step: 'failed',
        code: 'unknown',
        message: 'Не удалось установить обновление: pkexec was terminated before it reported an exit status',
      },
    ],
    [
      'one element more',
      { ...INSTALLED, argv: [...ARGS, '--force'] },
      { step: 'failed', code: 'argv-mismatch', manualCommand: null },
    ],
    [
      'another element',
      { ...INSTALLED, argv: ['/tmp/evil', 'install', '-y', PATH] },
      { step: 'failed', code: 'argv-mismatch' },
    ],
    ['another program', { ...INSTALLED, program: 'sudo' }, { step: 'failed', code: 'argv-mismatch' }],
    [
      'denied',
      { ...INSTALLED, ok: false, code: 'elevation-denied', exitCode: 127 },
      { step: 'cancelled', manualCommand: `sudo /usr/bin/apt-get install -y '${PATH}'` },
    ],
    [
      'dismissed',
      { ...INSTALLED, ok: false, code: 'elevation-cancelled', exitCode: 126 },
      { step: 'cancelled', message: 'Установка отменена: запрос прав администратора отклонён. Ничего не изменено.' },
    ],
    [
      'no agent',
      { ...INSTALLED, ok: false, code: 'no-polkit-agent', exitCode: 127 },
      {
        step: 'manual',
        message: `Нет графического агента polkit, поэтому запрос пароля показать не удалось. Пакет уже скачан: ${PATH}. Установите его вручную: sudo /usr/bin/apt-get install -y '${PATH}'`,
      },
    ],
    [
      'a manager failure',
      { ...INSTALLED, ok: false, code: 'install-failed', exitCode: 1, detail: 'pkexec exited with status 1' },
      { step: 'failed', code: 'install-failed' },
    ],
  ])('install answer: %s', async (_name, answer, expected) => {
    const { invoke } = host({
      fetch_update_package: DOWNLOADED,
      plan_local_package_install: PLAN,
      install_local_package: answer,
    });
    const final = await new UpdateInstaller(LINUX, { invoke }).start(decision(file('deb')));
    expect(final).toMatchObject({ ...expected, filePath: PATH });
  });

  it('an argv mismatch names the vector that ran', async () => {
    const { invoke } = host({
      fetch_update_package: DOWNLOADED,
      plan_local_package_install: PLAN,
      install_local_package: { ...INSTALLED, argv: [...ARGS, 'x'] },
    });
    const final = await new UpdateInstaller(LINUX, { invoke }).start(decision(file('deb')));
    expect(final.message).toBe(`Не удалось установить обновление: argv-mismatch: pkexec ${ARGS.join(' ')} 'x'`);
  });

  it.each<[string, Record<string, unknown>, Partial<UpdateInstallState>]>([
    [
      'a thrown download',
      { fetch_update_package: new Error('bridge gone') },
      { step: 'failed', code: 'invoke-failed', message: 'Не удалось установить обновление: bridge gone' },
    ],
    [
      'ok without a path',
      { fetch_update_package: { ...DOWNLOADED, path: ' ' } },
      { step: 'failed', code: 'missing-path' },
    ],
    [
      'a digest mismatch',
      { fetch_update_package: { ok: false, code: 'checksum-mismatch', detail: 'x' } },
      { step: 'failed', message: 'Не удалось установить обновление: контрольная сумма обновления не совпала' },
    ],
    [
      'a refused download without detail',
      { fetch_update_package: { ok: false, code: 'http' } },
      { step: 'failed', code: 'http', message: 'Не удалось установить обновление: http' },
    ],
    [
      'no pkexec',
      { fetch_update_package: DOWNLOADED, plan_local_package_install: { ...PLAN, ok: false, code: 'pkexec-missing' } },
      { step: 'manual', code: 'pkexec-missing', manualCommand: `sudo /usr/bin/apt-get install -y '${PATH}'` },
    ],
    [
      'no manager',
      {
        fetch_update_package: DOWNLOADED,
        plan_local_package_install: {
          ok: false,
          code: 'manager-missing',
          args: [],
          detail: 'neither apt-get nor dpkg is on PATH',
        },
      },
      { step: 'failed', code: 'manager-missing', manualCommand: null },
    ],
  ])('%s', async (_name, answers, expected) => {
    const { invoke, calls } = host(answers);
    const final = await new UpdateInstaller(LINUX, { invoke }).start(decision(file('deb')));
    expect(final).toMatchObject(expected);
    expect(calls.some(([c]) => c === 'install_local_package')).toBe(false);
  });

  it('a second start while downloading returns the same operation and downloads once', async () => {
    let release: (v: unknown) => void = () => {};
    const { invoke, calls } = host({
      fetch_update_package: () => new Promise((ok) => (release = ok)),
      plan_local_package_install: PLAN,
      install_local_package: INSTALLED,
    });
    const installer = new UpdateInstaller(LINUX, { invoke });
    const first = installer.start(decision(file('deb')));
    const second = installer.start(decision(file('deb')));
    expect(second).toBe(first);
    release(DOWNLOADED);
    expect((await first).step).toBe('installed');
    expect(calls.filter(([c]) => c === 'fetch_update_package')).toHaveLength(1);
  });
});

describe('other routes', () => {
  it.each<[string, ManifestArchive[], string | undefined, Partial<UpdateInstallState>]>([
    ['deb', [file('deb')], undefined, { method: 'package', manualCommand: "sudo apt-get install -y 'q.deb'" }],
    ['rpm', [file('rpm', "it's.rpm")], undefined, { method: 'package', manualCommand: `sudo rpm -U 'it'\\''s.rpm'` }],
    ['installer', [file('msi')], undefined, { method: 'installer', manualCommand: null }],
    ['a chosen kind that is not there', [file('deb')], 'rpm', { method: 'none', fileName: null }],
  ])('without a bridge, %s ends in the manual step', async (_name, files, kind, expected) => {
    const final = await new UpdateInstaller(LINUX, { invoke: null }).start(decision(...files), kind);
    expect(final).toMatchObject({ step: 'manual', code: 'no-artifact', ...expected });
  });

  it('a link route shows the decision and the address; on Android the APK hint', async () => {
    const apk = { ...file('apk'), os: 'android' as const };
    const android = await new UpdateInstaller({ ...LINUX, os: 'android' }, { invoke: null }).start(decision(apk));
    expect(android.message).toBe(
      'Прямого обновления на Android нет: скачайте APK и установите его вручную (Play Protect покажет «Установить всё равно»).\nhttps://dl.example/q.apk',
    );
    const linux = await new UpdateInstaller(LINUX, { invoke: null }).start(decision(file('appimage')));
    expect(linux).toMatchObject({
      step: 'manual',
      method: 'download',
      code: 'download',
      message: 'Доступна версия 0.11.0.\nhttps://dl.example/q.appimage',
    });
  });

  it('the installer route launches and reports the handed-over installer', async () => {
    const { invoke } = host({
      fetch_update_package: { ...DOWNLOADED, path: '/c/q.msi' },
      launch_downloaded_installer: { ok: true, code: 'ok', detail: null },
    });
    const installer = new UpdateInstaller({ ...LINUX, os: 'windows' }, { invoke });
    const seen = record(installer);
    const final = await installer.start(decision(file('msi')));
    expect(seen.map((s) => s.step)).toEqual(['downloading', 'verifying', 'installing', 'manual']);
    expect(final).toMatchObject({ code: 'installer-launched', filePath: '/c/q.msi' });
    expect(final.message).toMatch(/^Откроется установщик Windows/);
  });
});

describe('AppImage route', () => {
  it('is taken over a deb target, polls progress every 250 ms and ignores polls after the end', async () => {
    let tick: () => void = () => {};
    let finish: (v: unknown) => void = () => {};
    const progress = [
      { phase: 'downloading', downloaded: 0, total: 0 },
      { phase: 'downloading', downloaded: 1, total: 8 },
      { phase: 'installing', downloaded: 8, total: 8 },
      { phase: 'downloading', downloaded: 2, total: 8 },
    ];
    const { invoke, calls } = host({
      apply_appimage_update: () => new Promise((ok) => (finish = ok)),
      appimage_update_progress: () => progress.shift(),
    });
    const every = vi.fn((fn: () => void, ms: number) => {
      expect(ms).toBe(250);
      tick = fn;
      return 1;
    });
    const clear = vi.fn();
    const installer = new UpdateInstaller(
      { ...LINUX, appimage: true },
      { invoke, setInterval: every, clearInterval: clear },
    );
    const seen = record(installer);
    const done = installer.start(decision(file('deb')));
    const step = async () => {
      tick();
      await new Promise((r) => setTimeout(r, 0));
    };
    await step();
    await step();
    await step();
    finish({ ok: true, code: 'ok', version: '0.11.0', detail: null });
    expect(await done).toMatchObject({
      step: 'installed',
      method: 'appimage',
      canRestart: true,
      message: 'Обновление установлено. Перезапустите приложение.',
    });
    await step();
    expect(seen.map((s) => s.message)).toEqual([
      'Скачиваем q.deb…',
      'Скачиваем q.deb…',
      'Скачиваем q.deb… 13%',
      'Устанавливаем пакет…',
      'Обновление установлено. Перезапустите приложение.',
    ]);
    expect(clear).toHaveBeenCalled();
    expect(calls.some(([c]) => c === 'fetch_update_package')).toBe(false);
  });

  it('not an AppImage is a manual step; a failure carries its detail', async () => {
    const manual = host({
      apply_appimage_update: { ok: false, code: 'not-an-appimage' },
      appimage_update_progress: {},
    });
    const noop = { setInterval: () => 0, clearInterval: () => {} };
    expect(
      await new UpdateInstaller({ ...LINUX, appimage: true }, { invoke: manual.invoke, ...noop }).start(decision()),
    ).toMatchObject({ step: 'manual', fileName: null });
    const failed = host({ apply_appimage_update: { ok: false, code: 'updater-unavailable', detail: ' no endpoint ' } });
    expect(
      (await new UpdateInstaller({ ...LINUX, appimage: true }, { invoke: failed.invoke, ...noop }).start(decision()))
        .message,
    ).toBe('Не удалось установить обновление: no endpoint');
  });

  it('restart calls the process restart; false without a bridge or when refused', async () => {
    const ok = host({ 'plugin:process|restart': null });
    expect(await new UpdateInstaller(LINUX, { invoke: ok.invoke }).restart()).toBe(true);
    expect(ok.calls[0]![0]).toBe('plugin:process|restart');
    expect(await new UpdateInstaller(LINUX, { invoke: null }).restart()).toBe(false);
    expect(
      await new UpdateInstaller(LINUX, {
        invoke: host({ 'plugin:process|restart': new Error('no') }).invoke,
      }).restart(),
    ).toBe(false);
  });
});
