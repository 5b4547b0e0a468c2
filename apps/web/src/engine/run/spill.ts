// The spill: a tool result larger than the inline limit is written to a file under ".quorbench/spill" in
// the workspace, and the model gets a preview of its head and tail with a pointer to the file.
import { pluralRu } from '@quor/ui/plural';
import type { HookBus, StepPayload } from './hookBus';
import { isRecord, utf8Length, type ToolResultLike } from './types';
import { errorMessage, isFilledText } from '../../values';

export const SPILL_MAX_INLINE_BYTES = 49_152;
export const SPILL_DIR = '.quorbench/spill';
const SPILL_GAP = '\n…\n';
const SPILL_GAP_BYTES = 5;
const SPILL_ROUNDS = 8;
const SPILL_SUFFIX_CHARS = 40;
const PLACEHOLDER_PATH = '/…/<spill>.txt';

export const NO_WORKSPACE_TEXT = 'рабочая папка не выбрана: файл вытеснения записать некуда';
const NO_BACKEND_TEXT =
  'Политика вытеснения результатов включена (maxInlineBytes), но не задан backend записи: результаты остаются в контексте без изменений.';

export class SpillConfigError extends Error {
  override name = 'SpillConfigError';
  readonly field = 'maxInlineBytes';
}

export function spillPath(time: number, suffix: string): string {
  const clean = suffix.replace(/[^A-Za-z0-9_-]/g, '').slice(0, SPILL_SUFFIX_CHARS);
  return `${SPILL_DIR}/${time}-${clean || 'spill'}.txt`;
}

export function spillNotice(omittedBytes: number, path: string): string {
  const unit = pluralRu(omittedBytes, ['байт', 'байта', 'байт']);
  return `(Пропущено ${omittedBytes} ${unit}. Полный результат сохранён в файле: ${path}. Используйте read_file с offset/limit по этому пути.)`;
}

const NOTICE_RE =
  /^\(Пропущено \d+ байт(?:а|ов)?\. Полный результат сохранён в файле: (.+)\. (?:Используйте read_file с offset\/limit по этому пути\.|Используйте read с offset\/limit или grep по этому пути\.)\)$/;

/** A text whose last line points into the spill folder: a preview that must not be cut again. */
export function isSpillNotice(text: string): boolean {
  if (utf8Length(text) > SPILL_MAX_INLINE_BYTES) return false;
  const last = text.slice(text.lastIndexOf('\n') + 1);
  const match = NOTICE_RE.exec(last);
  return match !== null && match[1]!.includes(`${SPILL_DIR}/`);
}

interface Points {
  chars: string[];
  bytes: number[];
}

function points(text: string): Points {
  const chars = Array.from(text);
  return { chars, bytes: chars.map(utf8Length) };
}

function sumBytes(p: Points, from: number, to: number): number {
  let n = 0;
  for (let i = from; i < to; i += 1) n += p.bytes[i]!;
  return n;
}

/** Head and tail ends (in code points) for a byte budget; the tail never overlaps the head. */
function headTail(p: Points, budget: number): { head: number; tail: number } {
  const n = p.chars.length;
  const fill = (limit: number) => {
    let i = 0;
    let used = 0;
    while (i < n && used + p.bytes[i]! <= limit) used += p.bytes[i++]!;
    return { count: i, used };
  };
  const fillBack = (limit: number, floor: number) => {
    let i = n;
    let used = 0;
    while (i > floor && used + p.bytes[i - 1]! <= limit) used += p.bytes[--i]!;
    return n - i;
  };
  const head = fill(Math.max(0, Math.ceil((budget - SPILL_GAP_BYTES) / 2)));
  const tail = fillBack(Math.max(0, budget - SPILL_GAP_BYTES - head.used), head.count);
  if (tail === 0) return { head: fill(Math.max(0, budget)).count, tail: 0 };
  if (head.count === 0) return { head: 0, tail: fillBack(Math.max(0, budget), 0) };
  return { head: head.count, tail };
}

export interface SpillPreview {
  preview: string;
  notice: string;
  omittedBytes: number;
}

/** The preview of a text for the inline limit and file path, or null when not even the notice fits. */
export function buildSpillPreview(text: string, limit: number, path: string): SpillPreview | null {
  const p = points(text);
  const total = sumBytes(p, 0, p.chars.length);
  let omitted = total;
  let cut = { head: 0, tail: 0 };
  for (let round = 0; round < SPILL_ROUNDS; round += 1) {
    const noticeBytes = utf8Length(spillNotice(omitted, path));
    let budget = limit - noticeBytes - 1;
    if (budget <= 0) budget = limit - noticeBytes;
    cut = headTail(p, budget);
    const next = total - sumBytes(p, 0, cut.head) - sumBytes(p, p.chars.length - cut.tail, p.chars.length);
    if (next === omitted) break;
    omitted = next;
  }
  let { head, tail } = cut;
  const n = p.chars.length;
  const assemble = () => {
    const h = p.chars.slice(0, head).join('');
    const t = p.chars.slice(n - tail).join('');
    return h !== '' && t !== '' ? `${h}${SPILL_GAP}${t}` : h + t;
  };
  const size = (preview: string) => {
    const notice = spillNotice(total - sumBytes(p, 0, head) - sumBytes(p, n - tail, n), path);
    return { notice, bytes: preview === '' ? utf8Length(notice) : utf8Length(preview) + 1 + utf8Length(notice) };
  };
  for (;;) {
    const preview = assemble();
    const { notice, bytes } = size(preview);
    if (bytes <= limit)
      return { preview, notice, omittedBytes: total - sumBytes(p, 0, head) - sumBytes(p, n - tail, n) };
    if (head > 0) head -= 1;
    else if (tail > 0) tail -= 1;
    else return null;
  }
}

export interface SpillRecord {
  step: StepPayload;
  text: string;
  path: string;
  omittedBytes: number;
}

export interface SpillPolicy {
  maxInlineBytes?: number;
  write?: (text: string) => Promise<string>;
  onDiagnostic?: (message: string) => void;
  onSpill?: (record: SpillRecord) => void;
  persistInConversation?: boolean;
}

function spillable(payload: StepPayload): boolean {
  const r = payload.result;
  return !r.isError && !r.policyDenied && !r.duplicate && payload.call.name !== 'read_file' && r.content !== '';
}

/** Installs the spill on "tool:result-for-model"; it runs after the pruner, so its preview replaces a pruned text. */
export function installSpill(bus: HookBus, policy: SpillPolicy): () => void {
  const limit = policy.maxInlineBytes;
  if (limit === undefined) return () => {};
  if (typeof limit !== 'number' || !Number.isInteger(limit) || limit < 0) {
    throw new SpillConfigError(
      `Поле maxInlineBytes должно быть целым неотрицательным числом байт, получено ${String(limit)}. ` +
        'Укажите целое значение ≥ 0 (например, 50000) или не задавайте поле, чтобы отключить политику вытеснения.',
    );
  }
  const write = policy.write;
  if (!write) {
    policy.onDiagnostic?.(NO_BACKEND_TEXT);
    return () => {};
  }
  return bus.onWaterfall('tool:result-for-model', async (payload: StepPayload, _index: number, previous?: string) => {
    if (!spillable(payload)) return previous;
    const raw = payload.result.rawContent ?? payload.result.content;
    if (utf8Length(raw) <= limit) return previous;
    if (!buildSpillPreview(raw, limit, PLACEHOLDER_PATH)) return previous;
    let path: string;
    try {
      path = await write(raw);
      if (!isFilledText(path)) throw new Error('spill backend returned no file path');
    } catch (error) {
      const reason = errorMessage(error) || 'неизвестная ошибка';
      policy.onDiagnostic?.(
        `Не удалось сохранить полный результат инструмента ${payload.call.name}: ${reason}. Результат показан модели без изменений.`,
      );
      return previous;
    }
    const built = buildSpillPreview(raw, limit, path);
    if (!built) return previous;
    const text = built.preview === '' ? built.notice : `${built.preview}\n${built.notice}`;
    policy.onSpill?.({ step: payload, text, path, omittedBytes: built.omittedBytes });
    return text;
  });
}

// ---- The controller's writer -------------------------------------------------------------------------

export type ToolExecute = (name: string, args: string, options: Record<string, unknown>) => Promise<ToolResultLike>;
export type ResolveApproval = (
  approvalId: string,
  decision: 'approve' | 'deny',
  signal?: AbortSignal,
) => Promise<ToolResultLike>;

export interface SpillWriterOptions {
  workspacePath: () => string | null;
  accessMode: () => string;
  execute: ToolExecute;
  resolveApproval: ResolveApproval;
  now?: () => number;
  suffix?: () => string;
}

function randomSuffix(): string {
  const bytes = new Uint8Array(12);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(36)).join('');
}

function samePath(candidate: unknown, path: string, workspace: string): boolean {
  if (typeof candidate !== 'string') return false;
  const root = workspace.replace(/[\\/]+$/, '');
  return candidate === path || candidate === `${root}/${path}` || candidate === `./${path}`;
}

/**
 * Writes a spill file with write_file in the run's access mode. It grants the approval of that one write
 * itself, and only when the approval names exactly the generated spill file; any other approval is denied.
 */
export function createSpillWriter(options: SpillWriterOptions): (text: string) => Promise<string> {
  const now = options.now ?? Date.now;
  const suffix = options.suffix ?? randomSuffix;
  return async (text) => {
    const workspace = options.workspacePath();
    if (!workspace) throw new Error(NO_WORKSPACE_TEXT);
    const path = spillPath(now(), suffix());
    let result = await options.execute('write_file', JSON.stringify({ path, content: text }), {
      accessMode: options.accessMode(),
    });
    if (result.needsApproval && isFilledText(result.approvalId)) {
      const preview = isRecord(result.preview) ? result.preview : null;
      const covers = preview
        ? samePath(preview.path, path, workspace) && (preview.after === undefined || preview.after === text)
        : typeof result.command === 'string' &&
          result.command.split(/\s+/).some((word) => samePath(word, path, workspace));
      if (!covers) {
        await options.resolveApproval(result.approvalId, 'deny').catch(() => undefined);
        throw new Error(`подтверждение записи не относится к файлу вытеснения ${path}`);
      }
      result = await options.resolveApproval(result.approvalId, 'approve');
    }
    if (result.isError || result.needsApproval) throw new Error(result.content || `write_file не записал ${path}`);
    return path;
  };
}
