import { describe, expect, it } from 'vitest';
import { FakeKeyring, MemoryStorage } from '../../settings/testing/fakes';
import { resetReportText, resetTargets, runReset, type PairingStore, type ResetDeps } from './reset';

function deps(seed: Record<string, unknown>, keyring = new FakeKeyring(), pairing?: Partial<PairingStore>): ResetDeps & { local: MemoryStorage; keyring: FakeKeyring } {
  const local = new MemoryStorage(seed);
  let paired: unknown = 'pair';
  return {
    local,
    keyring,
    storage: () => local as unknown as Storage,
    secrets: keyring,
    pairing: { load: async () => paired, clear: async () => void (paired = null), ...pairing },
    discardPendingWrites: () => {},
  };
}

describe('reset', () => {
  it('removes every stored key and the keyring entries, reads each back and lists them; the account stays', async () => {
    const d = deps(
      { 'quor.settings': {}, 'quor.sessions': [], 'quor.token': 'acc', 'quor.render-profile': 'lite' },
      new FakeKeyring({ 'quor.provider-secrets': { p: 'sk' }, 'quor.search-overrides': { jinaKey: 'j' } }),
    );
    expect((await resetTargets(d)).map((r) => r.key)).toEqual(['quor.sessions', 'quor.settings', 'quor.provider-secrets', 'quor.search-overrides']);
    const result = await runReset(d);
    expect(result.removed).toEqual(['quor.sessions', 'quor.settings', 'quor.provider-secrets', 'quor.search-overrides']);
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
    const d = deps({ 'quor.settings': {}, 'quor.agents': [] }, new FakeKeyring(), {
      load: async () => {
        throw new Error('io');
      },
    });
    const removeItem = d.local.removeItem.bind(d.local);
    d.local.removeItem = (key: string) => {
      if (key !== 'quor.agents') removeItem(key);
    };
    const result = await runReset(d);
    expect(result).toMatchObject({ removed: ['quor.settings'], failed: ['quor.agents'] });
    const text = resetReportText(result);
    expect(text).toContain('Не удалось удалить (1): quor.agents. Эти записи остались на месте — очистите данные сайта средствами браузера.');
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
    expect(order).toEqual(['discard', 'quor.transcripts']);
  });
});
