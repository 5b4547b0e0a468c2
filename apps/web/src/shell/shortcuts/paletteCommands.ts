// The palette's command model: filtering by a typed query and the platform's hint.

export interface PaletteCommand {
  id: string;
  label: string;
  hint?: string;
  group?: string;
  keywords?: string[];
  run: () => void;
}

export const DEFAULT_GROUP = 'Действия';

export function commandGroup(command: PaletteCommand): string {
  return command.group ?? DEFAULT_GROUP;
}

function haystack(command: PaletteCommand): string {
  return [command.label, command.hint ?? '', command.id, commandGroup(command), ...(command.keywords ?? [])]
    .join(' ')
    .toLowerCase();
}

/**
 * The matching commands as one flat list: groups ordered by their first match, the commands of a group in
 * list order. An empty query matches everything.
 */
export function filterCommands(commands: readonly PaletteCommand[], query: string): PaletteCommand[] {
  const needle = query.trim().toLowerCase();
  const groups = new Map<string, PaletteCommand[]>();
  for (const command of commands) {
    if (needle && !haystack(command).includes(needle)) continue;
    const group = commandGroup(command);
    const list = groups.get(group);
    if (list) list.push(command);
    else groups.set(group, [command]);
  }
  return [...groups.values()].flat();
}

/** The hint part shown in a row: the Mac form (⌘, ⌥, ⇧) on a Mac, the other form elsewhere. */
export function paletteHint(
  hint: string,
  platform: string = typeof navigator === 'undefined' ? '' : (navigator.platform ?? ''),
): string {
  const parts = hint.split(' / ');
  if (parts.length === 1) return hint;
  const mac = /mac|iphone|ipad/i.test(platform);
  const chosen = mac ? parts.find((p) => /[⌘⌥⇧]/.test(p)) : parts.find((p) => !/[⌘⌥]/.test(p));
  return chosen ?? parts[0]!;
}

/** Arrow keys move the active row by one and wrap; with no rows it stays 0. */
export function stepIndex(index: number, count: number, delta: 1 | -1): number {
  if (count <= 0) return 0;
  return (((index + delta) % count) + count) % count;
}
