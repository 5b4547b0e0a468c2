// What the market tab shows: the order and filter of the catalogue, sizes, and the rows of what the
// daemon already has.
import {
  findInstalledServer,
  type ExtensionKind,
  type InstalledExtension,
  type McpServerEntry,
} from '../../../daemon/extensionClients';
import type { MarketItem } from '../../extensions/market';

const lower = (s: string) => s.toLocaleLowerCase('ru-RU');

/** Featured items first, each group in catalogue order; then the kind filter and the search. */
export function shownItems(items: readonly MarketItem[], kind: 'all' | ExtensionKind, query: string): MarketItem[] {
  const q = lower(query.trim());
  const ordered = [...items.filter((i) => i.featured === true), ...items.filter((i) => i.featured !== true)];
  return ordered
    .filter((i) => kind === 'all' || i.kind === kind)
    .filter(
      (i) =>
        q === '' ||
        [i.display_name, i.name, i.description, i.author, ...i.tags].some((field) => lower(field).includes(q)),
    );
}

const decimal = (n: number) => String(n).replace('.', ',');

/** Kibibytes to one decimal, written without decimals when whole. */
export function marketSizeText(bytes: number): string {
  return `${decimal(Math.round((bytes / 1024) * 10) / 10)} КБ`;
}

/** Kibibytes, whole from 10 on, else to one decimal. */
export function localSizeText(bytes: number): string {
  const kb = bytes / 1024;
  return `${decimal(kb >= 10 ? Math.round(kb) : Math.round(kb * 10) / 10)} КБ`;
}

export const itemTitle = (item: { display_name?: string | undefined; name?: string | undefined; id: string }): string =>
  item.display_name || item.name || item.id;

export interface InstalledRow {
  key: string;
  id: string;
  name: string;
  kind: ExtensionKind;
  version: string;
  entry: InstalledExtension | null;
  server: McpServerEntry | null;
  item: MarketItem | null;
}

/** One row per installed entry, then one per server no installed entry covers. */
export function installedRows(
  installed: readonly InstalledExtension[],
  servers: readonly McpServerEntry[],
  items: readonly MarketItem[],
): InstalledRow[] {
  const byId = new Map(items.map((i) => [i.id, i]));
  const covered = new Set<McpServerEntry>();
  const rows: InstalledRow[] = installed.map((entry) => {
    const item = byId.get(entry.id) ?? null;
    const server = entry.kind === 'mcp' ? findInstalledServer({ id: entry.id, name: item?.name }, servers) : null;
    if (server) covered.add(server);
    return {
      key: `i:${entry.id}`,
      id: entry.id,
      name: item ? itemTitle(item) : entry.id,
      kind: entry.kind,
      version: entry.version,
      entry,
      server,
      item,
    };
  });
  for (const server of servers) {
    if (covered.has(server)) continue;
    const item = byId.get(server.config.id) ?? null;
    rows.push({
      key: `s:${server.config.id}`,
      id: server.config.id,
      name: item ? itemTitle(item) : server.config.server_name,
      kind: 'mcp',
      version: '',
      entry: null,
      server,
      item,
    });
  }
  return rows;
}

export const STATE_BADGES: Record<string, 'success' | 'danger' | 'warning'> = {
  ready: 'success',
  failed: 'danger',
  starting: 'warning',
  initialized: 'warning',
};
export const isRunningState = (state: string) => state === 'ready' || state === 'starting' || state === 'initialized';
