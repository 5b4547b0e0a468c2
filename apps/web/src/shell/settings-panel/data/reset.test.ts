import { describe, expect, it } from 'vitest';
import { FakeKeyring, MemoryStorage } from '../../services/settings/testing/fakes';
import { createFileStore, createLocalStore, PAIRING_STORAGE_KEY } from '../../../companion/pairingStore';
import { resetReportText, resetTargets, runReset, type PairingStore, type ResetDeps } from './reset';

const RECORD = JSON.stringify({
  pairingId: 'p'.repeat(22),
  desktopToken: 't',
  key: 'k',
  sequences: { sent: 1, received: 0 },
  receipts: [],
});

function deps(
  seed: Record<string, unknown>,
  keyring = new FakeKeyring(),
  pairing?: PairingStore,
): ResetDeps & { local: MemoryStorage; keyring: FakeKeyring } {
  const local = new MemoryStorage({ [PAIRING_STORAGE_KEY]: RECORD, ...seed });
  return {
    local,
    keyring,
    storage: () => local as unknown as Storage,
    secrets: keyring,
    pairing: pairing ?? createLocalStore(() => local as unknown as Storage),
    discardPendingWrites: () => {},
  };
}

/** A host file store whose commands answer as given. */
function fileStore(read: () => unknown, clear: () => unknown = () => true): PairingStore {
  return createFileStore(async (cmd) =>
    cmd === 'companion_store_read' ? read() : cmd === 'companion_store_clear' ? clear() : null,
  );
}

describe('reset', () => {
  it('removes every stored key and the keyring entries, reads each back and lists them; the account stays', async () => {
    const d = deps(
      { 'quor.settings': {}, 'quor.sessions': [], 'quor.token': 'acc', 'quor.render-profile': 'lite' },
      new FakeKeyring({ 'quor.provider-secrets': { p: 'sk' }, 'quor.search-overrides': { jinaKey: 'j' } }),
    );
    expect((await resetTargets(d)).map((r) => r.key)).toEqual([
      'quor.sessions',
      'quor.settings',
      'quor.provider-secrets',
      'quor.search-overrides',
    ]);
    const result = await runReset(d);
    expect(result.removed).toEqual([
      'quor.sessions',
      'quor.settings',
      'quor.provider-secrets',
      'quor.search-overrides',
    ]);
    expect(result.failed).toEqual([]);
    expect(d.keyring.entries.size).toBe(0);
    expect([...d.local.items.keys()].sort()).toEqual(['quor.render-profile', 'quor.token']);
    expect(result.pairingWasPresent && result.pairingCleared).toBe(true);
    expect(resetReportText(result).split('\n').slice(0, 3)).toEqual([
      'Удалено локальных записей: 4.',
      'Удалённые ключи: quor.sessions, quor.settings, quor.provider-secrets, quor.search-overrides.',
      'Локальная запись пары с телефоном удалена. Пара на сервере при этом не разорвана — отвяжите телефон со стороны телефона.',
    ]);
  });

  it('a storage that keeps a key counts it as failed; a failing pairing store adds its line and the rest is removed', async () => {
    const d = deps(
      { 'quor.settings': {}, 'quor.agents': [] },
      new FakeKeyring(),
      fileStore(
        () => Promise.reject(new Error('io')),
        () => Promise.reject(new Error('io')),
      ),
    );
    const removeItem = d.local.removeItem.bind(d.local);
    d.local.removeItem = (key: string) => {
      if (key !== 'quor.agents') removeItem(key);
    };
    const result = await runReset(d);
    expect(result).toMatchObject({ removed: ['quor.settings'], failed: ['quor.agents'] });
    const text = resetReportText(result);
    expect(text).toContain(
      'Не удалось удалить (1): quor.agents. Эти записи остались на месте — очистите данные сайта средствами браузера.',
    );
    expect(text).toContain('Не удалось выяснить, сохранена ли на этом устройстве локальная запись пары с телефоном.');
  });

  it('drops pending writes before removing anything', async () => {
    const order: string[] = [];
    const d = deps({ 'quor.transcripts': {} });
    d.discardPendingWrites = () => order.push('discard');
    const removeItem = d.local.removeItem.bind(d.local);
    d.local.removeItem = (key: string) => {
      order.push(key);
      removeItem(key);
    };
    await runReset(d);
    expect(order).toEqual(['discard', 'quor.transcripts', PAIRING_STORAGE_KEY]);
  });

  it.each([
    [
      'a stored file is cleared',
      fileStore(() => RECORD),
      { pairingWasPresent: true, pairingCleared: true, pairingError: null },
    ],
    [
      'no file: nothing to clear',
      fileStore(() => null),
      { pairingWasPresent: false, pairingCleared: false, pairingError: null },
    ],
    [
      'a corrupt file is still removed',
      fileStore(() => '{"broken"'),
      { pairingWasPresent: true, pairingCleared: true, pairingError: null },
    ],
    [
      'a file the host refuses to remove',
      fileStore(
        () => RECORD,
        () => Promise.reject(new Error('io')),
      ),
      {
        pairingWasPresent: true,
        pairingCleared: false,
        pairingError: expect.stringContaining('хранилище отказало в удалении'),
      },
    ],
  ])('the pairing record through the companion store: %s', async (_name, store, expected) => {
    expect(await runReset(deps({}, new FakeKeyring(), store))).toMatchObject(expected);
  });
});
