// The local catalogue tab: what was published into this machine's daemon, installed from there.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { Badge, Button, EmptyState, LoadingPlaceholder, Select } from '@quor/ui';
import {
  installFromLocalCatalog,
  listLocalCatalog,
  listLocalInstalled,
  uninstallFromLocalCatalog,
  type CatalogItem,
  type ExtensionKind,
  type InstalledExtension,
} from '../../../daemon/extensionClients';
import { daemonUnreachableMessage } from '../../../daemon/transport';
import { Note } from '../layout';
import { itemTitle, localSizeText } from './catalogLogic';
import {
  INSTALLED_UNKNOWN_NOTE,
  KIND_FILTERS,
  KIND_LABELS,
  countText,
  failureText,
  isUnreachable,
  RemoveButton,
  useLoadScope,
  useRowActions,
} from './shared';
import { isAbortFailure } from '../../../values';

type CatalogState =
  | { state: 'loading' }
  | { state: 'ready'; items: CatalogItem[] }
  | { state: 'offline' }
  | { state: 'error'; text: string };

export function LocalCatalogTab() {
  const scope = useLoadScope();
  const [catalog, setCatalog] = useState<CatalogState>({ state: 'loading' });
  const [installed, setInstalled] = useState<InstalledExtension[]>([]);
  const [installedNote, setInstalledNote] = useState(false);
  const [kind, setKind] = useState<'all' | ExtensionKind>('all');
  const { busy, rowErrors, act } = useRowActions(scope);

  const load = useCallback(() => {
    const signal = scope.signal();
    setCatalog({ state: 'loading' });
    setInstalledNote(false);
    listLocalCatalog(signal).then(
      (items) => scope.alive() && !signal.aborted && setCatalog({ state: 'ready', items }),
      (error: unknown) => {
        if (!scope.alive() || isAbortFailure(error, signal)) return;
        setCatalog(
          isUnreachable(error)
            ? { state: 'offline' }
            : { state: 'error', text: failureText(error, 'Каталог сейчас недоступен') },
        );
      },
    );
    listLocalInstalled(signal).then(
      (list) => {
        if (!scope.alive() || signal.aborted) return;
        setInstalled(list);
        setInstalledNote(false);
      },
      (error: unknown) => {
        if (!scope.alive() || isAbortFailure(error, signal)) return;
        setInstalled([]);
        setInstalledNote(true);
      },
    );
  }, [scope]);

  useEffect(load, [load]);

  const install = (item: CatalogItem) =>
    act(
      item.id,
      'Установка…',
      async () => {
        const entry = await installFromLocalCatalog(item);
        if (scope.alive()) setInstalled((all) => [...all.filter((e) => e.id !== entry.id), entry]);
      },
      'Установка не удалась',
    );

  const uninstall = (item: CatalogItem) =>
    act(
      item.id,
      'Удаление…',
      async () => {
        await uninstallFromLocalCatalog(item.id);
        if (scope.alive()) setInstalled((all) => all.filter((e) => e.id !== item.id));
      },
      'Удаление не удалось',
    );

  const items = useMemo(() => (catalog.state === 'ready' ? catalog.items : []), [catalog]);
  const shown = useMemo(() => items.filter((i) => kind === 'all' || i.kind === kind), [items, kind]);
  const installedIds = new Set(installed.map((e) => e.id));
  const retry = (
    <Button onClick={load} aria-label="Повторить подключение" title="Повторить подключение">
      Повторить
    </Button>
  );

  return (
    <div className="quor-ext-tab" data-tab="local">
      <div className="quor-ext-bar">
        <Select
          label="Тип записи"
          value={kind}
          onChange={(v) => setKind(v as 'all' | ExtensionKind)}
          options={KIND_FILTERS}
        />
        <span className="quor-ext-count">
          {countText(
            catalog.state === 'loading',
            catalog.state === 'offline' || catalog.state === 'error',
            'каталог недоступен',
            shown.length,
            items.length,
          )}
        </span>
      </div>
      {installedNote && catalog.state !== 'offline' ? (
        <p className="quor-settings-note">{INSTALLED_UNKNOWN_NOTE}</p>
      ) : null}
      {catalog.state === 'loading' ? (
        <LoadingPlaceholder label="Загрузка каталога…" />
      ) : catalog.state === 'offline' ? (
        <EmptyState
          icon="⌁"
          title="Каталог пока недоступен"
          description={`${daemonUnreachableMessage()} Каталог загружается с локального endpoint \`/market/catalog\` — ключи и содержимое остаются на вашей машине.`}
          action={retry}
        />
      ) : catalog.state === 'error' ? (
        <EmptyState
          title="Не удалось загрузить каталог"
          description={catalog.text}
          action={<Button onClick={load}>Повторить</Button>}
        />
      ) : items.length === 0 ? (
        <EmptyState
          title="Каталог пуст"
          description="В каталоге пока ничего нет"
          action={<Button onClick={load}>Обновить</Button>}
        />
      ) : shown.length === 0 ? (
        <EmptyState title="Ничего не найдено" description="В этом разделе каталога пока ничего нет" />
      ) : (
        <ul className="quor-ext-rows">
          {shown.map((item) => {
            const isBusy = busy?.id === item.id;
            const has = installedIds.has(item.id);
            return (
              <li key={item.id} className="quor-ext-row" data-item={item.id}>
                <div className="quor-ext-row__main">
                  <span title={item.id}>{itemTitle(item)}</span>
                  <Badge>{KIND_LABELS[item.kind]}</Badge>
                </div>
                {item.description ? <p className="quor-ext-card__description">{item.description}</p> : null}
                <div className="quor-ext-meta" title={`sha256 ${item.sha256}`}>
                  {[
                    item.author ?? '',
                    item.version ? `v${item.version}` : '',
                    item.size_bytes !== undefined ? localSizeText(item.size_bytes) : '',
                  ]
                    .filter((p) => p !== '')
                    .join(' · ')}
                </div>
                {item.tags.length > 0 ? <div className="quor-ext-meta">{item.tags.join(' · ')}</div> : null}
                {rowErrors[item.id] ? <Note tone="alert">{rowErrors[item.id]}</Note> : null}
                <div className="quor-ext-row__actions">
                  {has ? (
                    <>
                      <Button size="sm" disabled aria-label="Установлено" title="Установлено">
                        Готово
                      </Button>
                      <RemoveButton
                        name={itemTitle(item)}
                        busy={isBusy}
                        disabled={busy !== null}
                        onRemove={() => void uninstall(item)}
                      />
                    </>
                  ) : (
                    <Button
                      size="sm"
                      variant="primary"
                      disabled={busy !== null}
                      loading={isBusy}
                      onClick={() => void install(item)}
                    >
                      {isBusy ? busy.label : 'Установить'}
                    </Button>
                  )}
                </div>
              </li>
            );
          })}
        </ul>
      )}
      <footer className="quor-ext-footer">
        <span>Установка из локального демона · проверка sha256</span>
        <Button size="sm" variant="ghost" onClick={load}>
          Обновить
        </Button>
      </footer>
    </div>
  );
}
