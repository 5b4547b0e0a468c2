// The local catalogue tool's rules: the publish form turned into the daemon's item (or the first reason it
// cannot be), the texts of publishing and status-change failures, and how a report list failure is shown.
import { countRu } from '@quor/ui';
import { DaemonRequestError } from '../../../daemon/interface';
import {
  parseArtifactFiles,
  type ExtensionKind,
  type PublishItem,
  type ReportStatus,
} from '../../../daemon/extensionClients';
import { DaemonUnreachableError } from '../../../daemon/transport';
import { errorMessage } from '../../../values';

export interface PublishForm {
  kind: ExtensionKind;
  name: string;
  displayName: string;
  version: string;
  author: string;
  description: string;
  tags: string;
  transport: 'stdio' | 'http';
  command: string;
  args: string;
  url: string;
  artifact: string;
}

export const INITIAL_ARTIFACT = JSON.stringify({ 'SKILL.md': '# …' }, null, 2);

/** The item to publish, or the first thing wrong with the form. */
export function publishItemOf(form: PublishForm): { item: PublishItem } | { error: string } {
  const name = form.name.trim();
  if (name === '') return { error: 'Укажите имя (slug)' };
  const artifact = parseArtifactFiles(form.artifact);
  if ('error' in artifact) return artifact;
  const item: PublishItem = {
    kind: form.kind,
    name,
    display_name: form.displayName.trim(),
    description: form.description.trim(),
    version: form.version.trim(),
    author: form.author.trim(),
    tags: form.tags
      .split(',')
      .map((t) => t.trim())
      .filter((t) => t !== ''),
    artifact_files: artifact.files,
  };
  if (form.kind === 'mcp') {
    item.mcp =
      form.transport === 'http'
        ? { transport: 'http', url: form.url.trim() }
        : { transport: 'stdio', command: form.command.trim(), args: form.args.split(/\s+/).filter((a) => a !== '') };
  }
  return { item };
}

export function publishFailureText(error: unknown): string {
  if (error instanceof DaemonRequestError) {
    if (error.status === 403) return 'Нужен админ-ключ';
    return error.code ? `${error.message} (${error.code})` : error.message;
  }
  return errorMessage(error) || 'Публикация не удалась';
}

export function statusFailureText(error: unknown): string {
  if (error instanceof DaemonUnreachableError) return error.message;
  if (error instanceof DaemonRequestError && error.status === 403) return 'Доступ только локальному администратору';
  return errorMessage(error) || 'Не удалось изменить статус';
}

export type ReportsFailure =
  { kind: 'no-key' } | { kind: 'forbidden' } | { kind: 'unreachable'; text: string } | { kind: 'other'; text: string };

export function reportsFailureOf(error: unknown, key: string): ReportsFailure {
  if (error instanceof DaemonUnreachableError) return { kind: 'unreachable', text: error.message };
  if (error instanceof DaemonRequestError && error.status === 403)
    return key.trim() === '' ? { kind: 'no-key' } : { kind: 'forbidden' };
  return { kind: 'other', text: errorMessage(error) || 'Репорты недоступны' };
}

export const reportCountText = (n: number) => countRu(n, ['репорт', 'репорта', 'репортов']);

const two = (n: number) => String(n).padStart(2, '0');

/** "05.03.2026 09:07" in local time; the text itself when it is not a time. */
export function reportTimeText(text: string): string {
  const at = new Date(text);
  if (text.trim() === '' || Number.isNaN(at.getTime())) return text;
  return `${two(at.getDate())}.${two(at.getMonth() + 1)}.${at.getFullYear()} ${two(at.getHours())}:${two(at.getMinutes())}`;
}

export const STATUS_ACTIONS: readonly { status: Exclude<ReportStatus, 'new'>; label: string }[] = [
  { status: 'triage', label: 'В работу' },
  { status: 'fixed', label: 'Исправлено' },
  { status: 'closed', label: 'Закрыть' },
];
