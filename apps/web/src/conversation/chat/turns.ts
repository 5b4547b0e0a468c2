// The conversation as turns: each user prompt with the steps that followed it, cut into display blocks
// (answer text placed between the tool rows where the answer was when each row appeared), gathered into
// work groups and summarised. Everything here is derived from the trajectory on each render.
import { countRu } from '@quor/ui';
import type { StepAttachment, TrajectoryStep } from '../../sessions/transcript';
import { stripSessionPlanBlock } from '../../engine/goals/plan';
import { failureRoles } from '../tools/outcome';
import { rowOutcome } from '../tools/rowText';
import { bashRowOf, toolRowOf, type BashStep, type ToolStep } from '../tools/steps';
import type { DiffPreviewData } from '../diff/stats';
import {
  displayUserText,
  isCompactionStep,
  isQuietNote,
  isReasoningStep,
  isSteerMessage,
  turnNoteKind,
  type TurnNoteKind,
} from './notes';

export const SHELL_TOOL_NAMES: ReadonlySet<string> = new Set([
  'shell',
  'bash',
  'exec',
  'run_command',
  'run_code',
  'terminal',
  'execute',
  'command',
  'sh',
]);
export const SUBAGENT_TOOL_NAMES: ReadonlySet<string> = new Set([
  'subagent',
  'spawn_subagent',
  'delegate',
  'subagent:launch',
]);

const content = (step: TrajectoryStep) => (typeof step.content === 'string' ? step.content : '');
const blank = (value: string | null | undefined) => (value ?? '').trim() === '';

function parseArgs(raw: string): Record<string, unknown> {
  try {
    const value: unknown = JSON.parse(raw);
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

export function isShellCall(name: string, rawArgs: string): boolean {
  if (SHELL_TOOL_NAMES.has(name)) return true;
  const args = parseArgs(rawArgs);
  return typeof args.command === 'string' || typeof args.cmd === 'string';
}

export function shellCommandOf(rawArgs: string): string {
  const args = parseArgs(rawArgs);
  if (typeof args.command === 'string') return args.command;
  if (typeof args.cmd === 'string') return args.cmd;
  return rawArgs;
}

export function isSubagentCall(step: TrajectoryStep): boolean {
  return step.kind === 'tool_call' && SUBAGENT_TOOL_NAMES.has(step.toolName ?? '') && step.duplicate !== true;
}

/** The task a subagent call hands over. */
export function subagentTaskOf(step: TrajectoryStep): string {
  const raw = content(step);
  if (step.toolName === 'subagent:launch') return raw;
  const args = parseArgs(raw);
  for (const key of ['task', 'prompt', 'text']) {
    const value = args[key];
    if (typeof value === 'string' && !blank(value)) return value;
  }
  return raw;
}

export function normalizeTask(task: string): string {
  return task.trim().replace(/\s+/g, ' ').toLowerCase();
}

// ---------------------------------------------------------------- turns

export interface TurnGroup {
  id: string;
  userText: string;
  note: TurnNoteKind | null;
  steps: TrajectoryStep[];
  subagentTasks: string[];
  attachments: (StepAttachment & { text: string })[];
}

export function groupTurns(steps: readonly TrajectoryStep[]): TurnGroup[] {
  const turns: TurnGroup[] = [];
  let open: TurnGroup | null = null;
  for (const step of steps) {
    if (step.kind === 'message' && step.role === 'user' && !(open && isSteerMessage(step))) {
      const note = turnNoteKind(step);
      let userText = content(step);
      if (!note && userText.includes('<session_plan>')) userText = stripSessionPlanBlock(userText).trimEnd();
      open = {
        id: step.id,
        userText,
        note,
        steps: [],
        subagentTasks: [],
        attachments: (step.attachments ?? []).map((a) => ({ ...a, text: '' })),
      };
      turns.push(open);
      continue;
    }
    if (!open) continue;
    open.steps.push(step);
    if (isSubagentCall(step)) {
      const task = subagentTaskOf(step);
      if (!open.subagentTasks.includes(task)) open.subagentTasks.push(task);
    }
  }
  return turns;
}

export interface SubagentNesting {
  byId: Map<string, TrajectoryStep>;
  /** Ids of the steps that belong to a subagent's card. */
  nested: Set<string>;
  /** Step id → the subagent call it hangs under. */
  nestedUnder: Map<string, string>;
}

export function subagentNesting(steps: readonly TrajectoryStep[]): SubagentNesting {
  const byId = new Map<string, TrajectoryStep>();
  for (const step of steps) byId.set(step.id, step);
  const nested = new Set<string>();
  const nestedUnder = new Map<string, string>();
  for (const step of steps) {
    if (step.duplicate === true) continue;
    const seen = new Set<string>([step.id]);
    let parentId = step.parentId;
    while (parentId && !seen.has(parentId)) {
      seen.add(parentId);
      const parent = byId.get(parentId);
      if (!parent || parent.kind === 'tool_result') break;
      if (isSubagentCall(parent)) {
        nested.add(step.id);
        nestedUnder.set(step.id, parent.id);
        break;
      }
      parentId = parent.parentId;
    }
  }
  return { byId, nested, nestedUnder };
}

/** The duration of a call: only when both times are real and the result did not come first. */
export function callDurationMs(callTs: unknown, resultTs: unknown): number | undefined {
  if (typeof callTs !== 'number' || typeof resultTs !== 'number') return undefined;
  if (!Number.isFinite(callTs) || !Number.isFinite(resultTs) || callTs <= 0 || resultTs <= 0) return undefined;
  const diff = resultTs - callTs;
  return diff >= 0 ? diff : undefined;
}

function callFlags(step: TrajectoryStep) {
  const needsApproval = step.needsApproval === true && step.autoApproved !== true;
  return {
    needsApproval: needsApproval || undefined,
    autoApproved: step.autoApproved,
    duplicate: step.duplicate,
    command: step.command,
    preview: (step.preview as DiffPreviewData | undefined) ?? undefined,
    unresolved: step.unresolved,
    isError: step.isError,
    policyDenied: step.policyDenied,
    code: step.code,
    exitCode: step.exitCode,
  };
}

function resultFlags(result: TrajectoryStep, call: { autoApproved?: boolean }) {
  return {
    isError: result.isError,
    exitCode: result.exitCode,
    policyDenied: result.policyDenied,
    code: result.code,
    resultTruncated: result.resultTruncated,
    autoApproved: call.autoApproved === true || result.autoApproved === true || undefined,
  };
}

type OpenCall =
  | { kind: 'tool'; step: ToolStep; ts: number; closed: boolean }
  | { kind: 'bash'; step: BashStep; ts: number; closed: boolean };

function toOpenCall(step: TrajectoryStep): OpenCall {
  const name = step.toolName ?? '';
  const raw = content(step);
  const flags = callFlags(step);
  return isShellCall(name, raw)
    ? {
        kind: 'bash',
        step: { ...flags, id: step.id, name, command: shellCommandOf(raw), output: '' },
        ts: step.ts,
        closed: false,
      }
    : { kind: 'tool', step: { ...flags, id: step.id, name, args: raw, result: '' }, ts: step.ts, closed: false };
}

function closeCall(call: OpenCall, result: TrajectoryStep, withDuration: boolean): void {
  call.closed = true;
  const flags = resultFlags(result, call.step);
  const durationMs = withDuration ? callDurationMs(call.ts, result.ts) : undefined;
  if (call.kind === 'bash')
    call.step = {
      ...call.step,
      output: content(result),
      ...flags,
      ...(durationMs !== undefined ? { durationMs } : {}),
    };
  else
    call.step = {
      ...call.step,
      result: content(result),
      ...flags,
      ...(durationMs !== undefined ? { durationMs } : {}),
    };
}

const latestOpen = (calls: readonly OpenCall[], name: string) => {
  for (let i = calls.length - 1; i >= 0; i -= 1) {
    const call = calls[i]!;
    if (!call.closed && call.step.name === name) return call;
  }
  return undefined;
};

/** The open call a result belongs to: the one its `parentId` names (for a shell, the first open shell call of
 *  that name), else the latest open call of the same tool. Parallel calls of one tool get their own results. */
function resultTarget(calls: readonly OpenCall[], result: TrajectoryStep): OpenCall | undefined {
  const name = result.toolName ?? '';
  if (result.parentId) {
    const parent = calls.find((c) => c.step.id === result.parentId);
    if (parent?.kind === 'tool' && !parent.closed) return parent;
    if (parent?.kind === 'bash') {
      const shell = calls.find((c) => c.kind === 'bash' && c.step.name === name && !c.closed);
      if (shell) return shell;
    }
  }
  return latestOpen(calls, name);
}

export interface StepClasses {
  think: string[];
  bash: BashStep[];
  tool: ToolStep[];
}

/** The turn's reasoning texts alone, what the card's tabs show: its calls are not paired with their results. */
export function thinkingTexts(
  steps: readonly TrajectoryStep[],
  answerId: string | null,
  nested: ReadonlySet<string> = subagentNesting(steps).nested,
): string[] {
  const think: string[] = [];
  for (const step of steps) {
    if (step.kind !== 'message' || nested.has(step.id) || isSubagentCall(step)) continue;
    // Quiet notes (a failed turn's error, provider and continuation notices, run-status lines) show as notices.
    if (step.role === 'assistant' && step.id !== answerId && !blank(content(step)) && !isQuietNote(step))
      think.push(content(step));
  }
  return think;
}

/** `think`: the turn's reasoning texts when they were read already, so they are not gathered twice. */
export function classifySteps(
  steps: readonly TrajectoryStep[],
  answerId: string | null,
  think?: string[],
): StepClasses {
  const { nested } = subagentNesting(steps);
  const calls: OpenCall[] = [];
  for (const step of steps) {
    if (nested.has(step.id) || isSubagentCall(step) || step.kind === 'message') continue;
    if (step.kind === 'tool_call') {
      calls.push(toOpenCall(step));
      continue;
    }
    const target = resultTarget(calls, step);
    if (target) closeCall(target, step, false);
  }
  return {
    think: think ?? thinkingTexts(steps, answerId, nested),
    bash: calls.flatMap((c) => (c.kind === 'bash' ? [c.step] : [])),
    tool: calls.flatMap((c) => (c.kind === 'tool' ? [c.step] : [])),
  };
}

// ---------------------------------------------------------------- blocks

export type TurnBlock =
  | { kind: 'text'; key: string; text: string }
  | { kind: 'reasoning'; key: string; stepId: string; text: string; ms?: number }
  | { kind: 'notice'; key: string; stepId: string; text: string; failure: boolean; details?: unknown }
  | { kind: 'tool'; key: string; step: ToolStep; live?: boolean }
  | { kind: 'bash'; key: string; step: BashStep; live?: boolean }
  | { kind: 'steer'; key: string; stepId: string; text: string }
  | { kind: 'compaction'; key: string; stepId: string; text: string; compaction: Record<string, unknown> }
  | { kind: 'subagent'; key: string; stepId: string; task: string };

type EntryBlock = Exclude<TurnBlock, { kind: 'text' } | { kind: 'notice' }>;

interface Entry {
  offset: number | null;
  /** Built at placement, when the placement index is known. */
  make: (placement: number) => EntryBlock;
  kind: EntryBlock['kind'];
  call?: OpenCall;
}

interface Notice {
  block: Extract<TurnBlock, { kind: 'notice' }>;
  /** How many entries preceded it. */
  after: number;
}

const WORD_CHAR = /[\p{L}\p{N}_]/u;

function splitsWord(answer: string, offset: number): boolean {
  if (offset <= 0 || offset >= answer.length) return false;
  return WORD_CHAR.test(answer[offset - 1]!) && WORD_CHAR.test(answer[offset]!);
}

const validOffset = (value: unknown): number | null =>
  typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : null;
const OFFSET_OPTIONAL: ReadonlySet<string> = new Set(['steer', 'compaction', 'subagent']);

/** Offsets are used only when all of them can be trusted; one bad offset puts the answer in one piece. */
function offsetsValid(entries: readonly Entry[], answer: string): boolean {
  let last = -1;
  for (const entry of entries) {
    if (entry.offset === null) {
      if (OFFSET_OPTIONAL.has(entry.kind)) continue;
      return false;
    }
    if (entry.offset < last || splitsWord(answer, entry.offset)) return false;
    last = entry.offset;
  }
  return true;
}

function collectEntries(steps: readonly TrajectoryStep[]): { entries: Entry[]; notices: Notice[] } {
  const { nested } = subagentNesting(steps);
  const entries: Entry[] = [];
  const notices: Notice[] = [];
  const calls: OpenCall[] = [];
  const seenCalls = new Set<string>();
  const spawnTasks = new Set(
    steps
      .filter((s) => isSubagentCall(s) && s.toolName !== 'subagent:launch' && !nested.has(s.id))
      .map((s) => normalizeTask(subagentTaskOf(s))),
  );
  const entryTasks = new Set<string>();
  for (const step of steps) {
    if (nested.has(step.id)) continue;
    const offset = validOffset(step.textOffset);
    if (isSubagentCall(step)) {
      const task = subagentTaskOf(step);
      const normalized = normalizeTask(task);
      if (step.toolName === 'subagent:launch' && (spawnTasks.has(normalized) || entryTasks.has(normalized))) continue;
      entryTasks.add(normalized);
      entries.push({
        offset,
        kind: 'subagent',
        make: () => ({ kind: 'subagent', key: `s:${step.id}`, stepId: step.id, task }),
      });
      continue;
    }
    if (step.kind === 'message') {
      const text = content(step);
      if (isQuietNote(step)) {
        if (!blank(text)) {
          notices.push({
            after: entries.length,
            block: {
              kind: 'notice',
              key: `n:${step.id}`,
              stepId: step.id,
              text,
              failure: !!step.turnFailure,
              ...(step.turnFailure ? { details: step.turnFailure.details } : {}),
            },
          });
        }
      } else if (isSteerMessage(step)) {
        const shown = displayUserText(text);
        if (!blank(shown))
          entries.push({
            offset,
            kind: 'steer',
            make: () => ({ kind: 'steer', key: `u:${step.id}`, stepId: step.id, text: shown }),
          });
      } else if (isReasoningStep(step)) {
        if (!blank(text)) {
          const ms = typeof step.reasoningMs === 'number' ? step.reasoningMs : undefined;
          entries.push({
            offset,
            kind: 'reasoning',
            make: () => ({
              kind: 'reasoning',
              key: `r:${step.id}`,
              stepId: step.id,
              text,
              ...(ms !== undefined ? { ms } : {}),
            }),
          });
        }
      } else if (isCompactionStep(step)) {
        const compaction = step.compaction ?? {};
        entries.push({
          offset,
          kind: 'compaction',
          make: () => ({ kind: 'compaction', key: `cm:${step.id}`, stepId: step.id, text, compaction }),
        });
      }
      continue;
    }
    if (step.kind === 'tool_call') {
      const signature = `${step.id}|${step.toolName ?? ''}|${content(step)}`;
      if (seenCalls.has(signature)) continue;
      seenCalls.add(signature);
      const call = toOpenCall(step);
      calls.push(call);
      entries.push({
        offset,
        kind: call.kind,
        call,
        make: (placement) =>
          call.kind === 'bash'
            ? { kind: 'bash', key: `b:${call.step.name}@${placement}`, step: call.step }
            : { kind: 'tool', key: `c:${call.step.id}`, step: call.step },
      });
      continue;
    }
    const call = resultTarget(calls, step);
    if (call) closeCall(call, step, true);
  }
  return { entries, notices };
}

function takeNotice(notices: Notice[], after: number): Notice | undefined {
  const next = notices[0];
  if (next && next.after === after) return notices.shift();
  return undefined;
}

export function buildTurnBlocks(
  steps: readonly TrajectoryStep[],
  answerText: string,
  liveTools: readonly ToolStep[] = [],
  liveBash: readonly BashStep[] = [],
): TurnBlock[] {
  const answer = answerText ?? '';
  const { entries, notices } = collectEntries(steps);
  const out: TurnBlock[] = [];
  const leading = notices.filter((n) => n.after === 0);
  const pending = notices.filter((n) => n.after > 0);
  const placeLeading = () => {
    out.push(...leading.splice(0).map((n) => n.block));
  };

  if (entries.length > 0 && offsetsValid(entries, answer)) {
    let cut = 0;
    let placed = 0;
    let firstTextDone = false;
    const held: { entry: Entry; index: number }[] = [];
    const pushText = (end: number) => {
      const stretch = answer.slice(cut, Math.min(end, answer.length)).trim();
      if (end > cut) cut = Math.min(end, answer.length);
      if (stretch !== '') out.push({ kind: 'text', key: `t:${placed}`, text: stretch });
      if (!firstTextDone && stretch !== '') {
        firstTextDone = true;
        placeLeading();
      }
    };
    entries.forEach((entry, index) => {
      let offset = entry.offset;
      if (offset === null) {
        if (entry.kind === 'subagent') offset = cut;
        else {
          const next = entries.slice(index + 1).find((e) => e.offset !== null);
          if (!next) {
            held.push({ entry, index });
            return;
          }
          offset = Math.max(next.offset!, cut);
        }
      }
      pushText(offset);
      placeLeading();
      out.push(entry.make(placed));
      placed += 1;
      const notice = takeNotice(pending, index + 1);
      if (notice) out.push(notice.block);
    });
    pushText(answer.length);
    placeLeading();
    for (const { entry, index } of held) {
      out.push(entry.make(placed));
      placed += 1;
      const notice = takeNotice(pending, index + 1);
      if (notice) out.push(notice.block);
    }
  } else {
    placeLeading();
    let textPlaced = blank(answer);
    entries.forEach((entry, index) => {
      if (!textPlaced && entry.kind !== 'reasoning') {
        out.push({ kind: 'text', key: 't:0', text: answer.trim() });
        textPlaced = true;
      }
      out.push(entry.make(index));
      const notice = takeNotice(pending, index + 1);
      if (notice) out.push(notice.block);
    });
    if (!textPlaced) out.push({ kind: 'text', key: 't:0', text: answer.trim() });
  }
  out.push(...pending.map((n) => n.block));
  liveTools.forEach((step, i) => out.push({ kind: 'tool', key: `live:t:${i}`, step, live: true }));
  liveBash.forEach((step, i) => out.push({ kind: 'bash', key: `live:b:${i}`, step, live: true }));
  return out;
}

// ---------------------------------------------------------------- activity groups

export type ActivityItem = TurnBlock | { kind: 'group'; key: string; blocks: TurnBlock[]; active: boolean };

const isCallBlock = (b: TurnBlock): b is Extract<TurnBlock, { kind: 'tool' | 'bash' }> =>
  b.kind === 'tool' || b.kind === 'bash';
const blockResult = (b: Extract<TurnBlock, { kind: 'tool' | 'bash' }>) =>
  b.kind === 'tool' ? b.step.result : b.step.output;
const awaiting = (b: Extract<TurnBlock, { kind: 'tool' | 'bash' }>) =>
  b.step.needsApproval === true && b.step.autoApproved !== true;

/** The live reasoning block: the last reasoning block while streaming, when only notices follow it. */
export function liveReasoningKey(blocks: readonly TurnBlock[], streaming: boolean): string | null {
  if (!streaming) return null;
  for (let i = blocks.length - 1; i >= 0; i -= 1) {
    const block = blocks[i]!;
    if (block.kind === 'reasoning') return block.key;
    if (block.kind !== 'notice') return null;
  }
  return null;
}

export function groupTurnActivityBlocks(
  blocks: readonly TurnBlock[],
  { streaming, liveReasoningKey: liveKey }: { streaming: boolean; liveReasoningKey: string | null },
): ActivityItem[] {
  const settled = (b: TurnBlock) =>
    (b.kind === 'reasoning' && b.key !== liveKey) ||
    (isCallBlock(b) && !b.live && !awaiting(b) && !blank(blockResult(b)));
  const items: ActivityItem[] = [];
  let run: TurnBlock[] = [];
  const flush = (index: number) => {
    if (run.length === 1) items.push(run[0]!);
    if (run.length > 1) {
      const textAfter = blocks.slice(index).some((b) => b.kind === 'text' && !blank(b.text));
      items.push({ kind: 'group', key: `wg:${run[0]!.key}`, blocks: run, active: streaming && !textAfter });
    }
    run = [];
  };
  blocks.forEach((block, index) => {
    if (settled(block)) {
      run.push(block);
      return;
    }
    flush(index);
    items.push(block);
  });
  flush(blocks.length);
  return items;
}

const READS = new Set(['read_file']);
const SEARCHES = new Set(['glob', 'grep', 'web_search', 'docs_search']);
const EDITS = new Set(['edit_file', 'write_file']);
const STEPS: [string, string, string] = ['шаг', 'шага', 'шагов'];

/** "2,5 с", "340 мс", "1м 5с"; nothing under 100 ms. */
export function formatWorkDuration(ms: number): string {
  if (!(ms >= 100)) return '';
  if (ms < 1000) return `${Math.round(ms)} мс`;
  if (ms < 10_000) return `${(Math.round(ms / 100) / 10).toFixed(1).replace('.', ',').replace(/,0$/, '')} с`;
  if (ms < 60_000) return `${Math.floor(ms / 1000)} с`;
  const seconds = Math.floor(ms / 1000);
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return s > 0 ? `${m}м ${s}с` : `${m}м`;
}

/** A call that went through: a refused, denied, failed or repeated one is just a step. */
function callHappened(block: Extract<TurnBlock, { kind: 'tool' | 'bash' }>): boolean {
  const outcome = rowOutcome(block.kind === 'tool' ? toolRowOf(block.step) : bashRowOf(block.step));
  return outcome.isSuccess && !outcome.duplicate;
}

export function summarizeWorkActivity(
  blocks: readonly TurnBlock[],
  { active }: { active: boolean },
): { label: string; duration: string; stepCount: number } {
  let reads = 0;
  let searches = 0;
  let edits = 0;
  let commands = 0;
  let others = 0;
  let reasoning = 0;
  let ms = 0;
  for (const block of blocks) {
    if (block.kind === 'reasoning') {
      reasoning += 1;
      if (typeof block.ms === 'number' && block.ms > 0) ms += block.ms;
      continue;
    }
    if (!isCallBlock(block)) continue;
    const name = block.step.name;
    // Only a command that ran and a write that went through count as such; the others are steps.
    if (block.kind === 'bash' || name === 'shell') {
      if (callHappened(block)) commands += 1;
      else others += 1;
    } else if (READS.has(name)) reads += 1;
    else if (SEARCHES.has(name)) searches += 1;
    else if (EDITS.has(name) && block.kind === 'tool' && callHappened(block)) edits += 1;
    else others += 1;
    const d = block.step.durationMs;
    if (typeof d === 'number' && d > 0) ms += d;
  }
  const tools = reads + searches + edits + commands + others;
  const stepCount = tools > 0 ? tools : reasoning;
  const duration = formatWorkDuration(ms);
  if (active) return { label: `Работает · ${countRu(stepCount, STEPS)}`, duration, stepCount };
  const phrases: string[] = [];
  if (reads) phrases.push(`просмотрел ${countRu(reads, ['файл', 'файла', 'файлов'])}`);
  if (searches) phrases.push(`провёл ${countRu(searches, ['поиск', 'поиска', 'поисков'])}`);
  if (edits) phrases.push(`изменил ${countRu(edits, ['файл', 'файла', 'файлов'])}`);
  if (commands) phrases.push(`выполнил ${countRu(commands, ['команду', 'команды', 'команд'])}`);
  if (others && phrases.length >= 1 && phrases.length <= 2) phrases.push(`ещё ${countRu(others, STEPS)}`);
  let label: string;
  if (phrases.length > 0) {
    const joined = phrases.join(', ');
    label = joined.charAt(0).toUpperCase() + joined.slice(1);
  } else label = tools > 0 ? `Выполнено ${countRu(tools, STEPS)}` : 'Размышлял';
  return { label, duration, stepCount };
}

// ---------------------------------------------------------------- row marks

function callRows(blocks: readonly TurnBlock[]) {
  return blocks.flatMap((block, index) =>
    isCallBlock(block)
      ? [{ block, index, row: block.kind === 'tool' ? toolRowOf(block.step) : bashRowOf(block.step) }]
      : [],
  );
}

/** Failed calls that later work made good: drawn muted and closed. */
export function recoveredBlockKeys(blocks: readonly TurnBlock[], running: boolean): Set<string> {
  const rows = callRows(blocks);
  const outcomes = rows.map((r) => rowOutcome(r.row));
  const roles = failureRoles(outcomes, { running });
  const keys = new Set<string>();
  const anySuccess = outcomes.some((o) => o.isSuccess && !o.duplicate);
  rows.forEach((r, i) => {
    const outcome = outcomes[i]!;
    if (roles[i] === 'recovered') {
      keys.add(r.block.key);
      return;
    }
    if (outcome.isPolicyRefusal && outcomes.slice(i + 1).some((o) => o.isSuccess && !o.duplicate)) {
      keys.add(r.block.key);
      return;
    }
    if (running || rows.length < 2 || !anySuccess || !(outcome.isError || outcome.isPolicyRefusal)) return;
    const after = blocks.slice(r.index + 1);
    const textAfter = after.some((b) => b.kind === 'text' && !blank(b.text));
    const failureAfter = after.some((b) => b.kind === 'notice' && b.failure);
    if (textAfter && !failureAfter) keys.add(r.block.key);
  });
  return keys;
}

/** Rows rise into place only the first time their signature shows. */
export function callEnterSignatures(blocks: readonly TurnBlock[], scope: string): Map<string, string> {
  const counts = new Map<string, number>();
  const out = new Map<string, string>();
  for (const block of blocks) {
    if (!isCallBlock(block)) continue;
    const signature =
      block.kind === 'tool'
        ? `tool|${block.step.name}|${block.step.args}`
        : `bash|${block.step.name}|${block.step.command}`;
    const n = (counts.get(signature) ?? 0) + 1;
    counts.set(signature, n);
    out.set(block.key, `${scope}/${signature}#${n}`);
  }
  return out;
}

export function quietActivitySummary(blocks: readonly TurnBlock[]): {
  count: number;
  signal: string | null;
  label: string;
} {
  const rows = callRows(blocks);
  const outcomes = rows.map((r) => rowOutcome(r.row));
  const count = rows.length + blocks.filter((b) => b.kind === 'reasoning').length;
  let signal: string | null = null;
  if (outcomes.some((o) => o.isPending)) signal = 'требуется подтверждение';
  else if (outcomes.some((o) => o.isError)) signal = 'ошибка';
  else if (outcomes.some((o) => o.isPolicyRefusal)) signal = 'отказ политики';
  else if (rows.some((r) => blank(r.row.result) && !r.row.unresolved)) signal = 'выполняется';
  return { count, signal, label: `Действия агента: ${count}` };
}

export function streamCaretVisible(blocks: readonly TurnBlock[], streaming: boolean): boolean {
  if (!streaming) return false;
  for (let i = blocks.length - 1; i >= 0; i -= 1) {
    const block = blocks[i]!;
    if (block.kind !== 'notice') return block.kind === 'text';
  }
  return false;
}

/** True when the chat error is already shown as the current turn's failure notice. */
export function failureCardInTranscript(steps: readonly TrajectoryStep[], chatError: string | null): boolean {
  if (!chatError) return false;
  for (let i = steps.length - 1; i >= 0; i -= 1) {
    const step = steps[i]!;
    if (step.turnFailure && content(step) === chatError) return true;
    if (step.kind === 'message' && step.role === 'user' && !isSteerMessage(step) && turnNoteKind(step) === null)
      return false;
  }
  return false;
}

// ---------------------------------------------------------------- live calls

/** A tool call in flight as the run controller lists it. */
export interface LiveToolCall {
  id: string;
  name: string;
  arguments: string;
}

/** Reads the controller's list defensively: it comes through the hub untyped. */
export function asLiveToolCalls(calls: readonly unknown[]): LiveToolCall[] {
  return calls.flatMap((value) => {
    if (!value || typeof value !== 'object') return [];
    const call = value as Record<string, unknown>;
    const name = typeof call.name === 'string' ? call.name : typeof call.toolName === 'string' ? call.toolName : '';
    const args = typeof call.arguments === 'string' ? call.arguments : typeof call.args === 'string' ? call.args : '';
    const id = typeof call.id === 'string' ? call.id : typeof call.callId === 'string' ? call.callId : '';
    return [{ id, name, arguments: args }];
  });
}

export function pendingLiveCalls(calls: readonly LiveToolCall[], recordedArgs: readonly string[]): LiveToolCall[] {
  const recorded = new Set(recordedArgs);
  return calls.filter((call) => !recorded.has(call.arguments));
}

/** The answer must be revealed at least this far: text before a tool row is never still being typed. */
export function liveAnswerFloor(
  steps: readonly TrajectoryStep[],
  liveTools: readonly unknown[],
  liveBash: readonly unknown[],
): number {
  if (liveTools.length > 0 || liveBash.length > 0) return Number.POSITIVE_INFINITY;
  let floor = 0;
  for (const step of steps) {
    const offset = validOffset(step.textOffset);
    if (offset !== null && offset > floor) floor = offset;
  }
  return floor;
}

/** The latest turn's calls in flight as rows: shell calls as shell rows, others as tool rows. */
export function liveCallBlocks(
  steps: readonly TrajectoryStep[],
  calls: readonly LiveToolCall[],
): { liveTools: ToolStep[]; liveBash: BashStep[] } {
  const recorded = steps.filter((s) => s.kind === 'tool_call');
  const pending = pendingLiveCalls(
    calls,
    recorded.map((s) => content(s)),
  );
  const waiting = (call: LiveToolCall) =>
    recorded.some(
      (s) =>
        s.toolName === call.name &&
        content(s) === call.arguments &&
        s.needsApproval === true &&
        s.autoApproved !== true,
    );
  const liveTools: ToolStep[] = [];
  const liveBash: BashStep[] = [];
  for (const call of pending) {
    if (waiting(call)) continue;
    if (SHELL_TOOL_NAMES.has(call.name))
      liveBash.push({ id: `live:${call.id}`, name: call.name, command: shellCommandOf(call.arguments), output: '' });
    else liveTools.push({ id: `live:${call.id}`, name: call.name, args: call.arguments, result: '' });
  }
  return { liveTools, liveBash };
}

export function runningKind(calls: readonly LiveToolCall[]): 'bash' | 'tool' | 'think' {
  if (calls.some((c) => SHELL_TOOL_NAMES.has(c.name))) return 'bash';
  return calls.length > 0 ? 'tool' : 'think';
}
