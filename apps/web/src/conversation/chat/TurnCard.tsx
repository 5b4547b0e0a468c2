// One turn of the conversation: the prompt (or the app's note in its place), then the agent's side as
// blocks: answer text between the tool rows, reasoning, notes, work groups, and the live state.
import { memo, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { Skeleton, StrokeIcon } from '@quor/ui';
import { AnswerFooter } from '../answer/AnswerFooter';
import { SubagentCard } from '../subagents/SubagentCard';
import { mergeTurnWorkers, type WorkerRecord } from '../subagents/cards';
import { MarkdownMessage } from '../markdown/MarkdownMessage';
import { LiveTurnContext, TranscriptFollowContext } from '../markdown/motion';
import { ExecutionStatusSummary } from '../tools/ExecutionStatusSummary';
import { ReasoningBlock } from '../tools/ReasoningBlock';
import { StepTabs } from '../tools/StepTabs';
import { ICON_PATHS, ToolStreamRow } from '../tools/ToolStreamRow';
import { bashRowOf, toolRowOf, type BashStep, type ToolStep } from '../tools/steps';
import { TURN_INDEX_ATTRIBUTE } from '../transcript/useTranscriptWindow';
import { ChatErrorBanner, CompactionRow, ContinuationNote, ProviderNote, SteerMessage } from './NoteViews';
import { displayUserText, turnAnchorLabel } from './notes';
import { useAnswerReveal } from './reveal';
import type { TurnModel } from './models';

export type { TurnModel } from './models';
import {
  buildTurnBlocks,
  callEnterSignatures,
  groupTurnActivityBlocks,
  liveAnswerFloor,
  liveReasoningKey,
  normalizeTask,
  quietActivitySummary,
  recoveredBlockKeys,
  streamCaretVisible,
  summarizeWorkActivity,
  type ActivityItem,
  type TurnBlock,
} from './turns';

/** What only the latest turn of a running session carries. The live answer text is not among them: the
 * streaming answer reads it from the hub's store itself, so a new token renders that answer alone. */
export interface LiveTurnProps {
  streaming: boolean;
  liveTools: ToolStep[];
  liveBash: BashStep[];
  runningKind: 'bash' | 'tool' | 'think';
  chatError: string | null;
  truncation: TruncationMark | null;
  agentName: string;
}

export interface TruncationMark {
  aborted: boolean;
  truncated: boolean;
  continuations: number;
}

export const TRUNCATION_TITLE = 'Провайдер остановил ответ на лимите вывода модели';

export function truncationText(mark: TruncationMark): string {
  if (mark.aborted) return 'ответ прерван — показана только полученная часть';
  if (mark.truncated) return 'ответ обрезан лимитом вывода — продолжение исчерпано';
  return 'ответ обрезан лимитом вывода — продолжено автоматически';
}

export type TurnStatus = 'pending' | 'running' | 'truncated' | 'error' | 'ok';

export function turnStatus(turn: TurnModel, live: LiveTurnProps | null): TurnStatus {
  if (turn.steps.some((s) => s.needsApproval === true && s.autoApproved !== true)) return 'pending';
  if (turn.isLatest && live?.streaming) return 'running';
  if (live?.truncation) return 'truncated';
  if (live?.chatError || turn.steps.some((s) => s.isError === true)) return 'error';
  return 'ok';
}

// ---------------------------------------------------------------- blocks

export function WorkActivityGroup({
  blocks,
  active,
  children,
}: {
  blocks: TurnBlock[];
  active: boolean;
  children: ReactNode;
}) {
  const [open, setOpen] = useState(false);
  const summary = summarizeWorkActivity(blocks, { active });
  return (
    <div className="chat-work-group" data-active={active ? 'true' : 'false'} data-open={open ? 'true' : 'false'}>
      <button type="button" className="chat-work-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        {active ? <span className="dsh-tool-spinner" aria-hidden="true" /> : null}
        <span className="chat-work-label">{summary.label}</span>
        {summary.duration ? <span className="chat-work-duration">{` · ${summary.duration}`}</span> : null}
        <span className="chat-work-chevron" aria-hidden="true">
          <StrokeIcon path={ICON_PATHS.chevron} size={13} />
        </span>
      </button>
      {open ? <div className="chat-work-body">{children}</div> : null}
    </div>
  );
}

/** A compact account of a turn's actions: how many and the one thing that needs a look. */
export function QuietActivityDisclosure({ blocks, children }: { blocks: TurnBlock[]; children?: ReactNode }) {
  const [open, setOpen] = useState(false);
  const summary = quietActivitySummary(blocks);
  return (
    <div className="chat-quiet-activity" data-open={open ? 'true' : 'false'}>
      <button type="button" aria-label={summary.label} aria-expanded={open} onClick={() => setOpen(!open)}>
        {`Шаги · ${summary.count}`}
        {summary.signal ? <span className="chat-quiet-signal">{summary.signal}</span> : null}
      </button>
      {open ? children : null}
    </div>
  );
}

interface BlocksViewProps {
  scope: string;
  blocks: TurnBlock[];
  streaming: boolean;
  revealing: boolean;
  /** The worker card each subagent block shows. */
  cards?: ReadonlyMap<string, WorkerRecord>;
}

/** Places the turn's workers at their subagent blocks (by launch id, else task); the rest are left over. */
export function placeWorkers(
  blocks: readonly TurnBlock[],
  workers: readonly WorkerRecord[],
): { cards: Map<string, WorkerRecord>; rest: WorkerRecord[] } {
  const cards = new Map<string, WorkerRecord>();
  const used = new Set<WorkerRecord>();
  for (const block of blocks) {
    if (block.kind !== 'subagent') continue;
    const worker =
      workers.find((w) => !used.has(w) && (w.id === block.stepId || (w.aliases ?? []).includes(block.stepId))) ??
      workers.find((w) => !used.has(w) && normalizeTask(w.task) === normalizeTask(block.task));
    if (!worker) continue;
    used.add(worker);
    cards.set(block.key, worker);
  }
  return { cards, rest: workers.filter((w) => !used.has(w)) };
}

export function TurnBlocksView({ scope, blocks, streaming, revealing, cards }: BlocksViewProps) {
  const liveKey = liveReasoningKey(blocks, streaming);
  const items = groupTurnActivityBlocks(blocks, { streaming, liveReasoningKey: liveKey });
  const recovered = recoveredBlockKeys(blocks, streaming);
  const signatures = callEnterSignatures(blocks, scope);
  let lastText: string | null = null;
  for (const block of blocks) if (block.kind === 'text') lastText = block.key;

  const renderBlock = (block: TurnBlock): ReactNode => {
    switch (block.kind) {
      case 'text':
        return (
          <MarkdownMessage
            key={block.key}
            text={block.text}
            live={(streaming || revealing) && block.key === lastText}
          />
        );
      case 'reasoning':
        return (
          <ReasoningBlock
            key={block.key}
            text={block.text}
            ms={block.ms}
            rowId={block.stepId}
            live={block.key === liveKey}
            animateInitial={block.key === liveKey}
            drain
          />
        );
      case 'notice':
        return block.failure ? (
          <ChatErrorBanner key={block.key} message={block.text} details={block.details} />
        ) : (
          <ProviderNote key={block.key} text={block.text} />
        );
      case 'tool':
      case 'bash': {
        const row = block.kind === 'tool' ? toolRowOf(block.step) : bashRowOf(block.step);
        return (
          <ToolStreamRow
            key={block.key}
            {...row}
            recovered={recovered.has(block.key) || undefined}
            enterSignature={signatures.get(block.key)}
          />
        );
      }
      case 'steer':
        return <SteerMessage key={block.key} text={block.text} />;
      case 'compaction':
        return <CompactionRow key={block.key} text={block.text} compaction={block.compaction} />;
      case 'subagent': {
        const worker = cards?.get(block.key);
        return worker ? <SubagentCard key={block.key} s={worker} live={worker.journalOnly !== true} /> : null;
      }
    }
  };
  const renderItem = (item: ActivityItem): ReactNode =>
    item.kind === 'group' ? (
      <WorkActivityGroup key={item.key} blocks={item.blocks} active={item.active}>
        {item.blocks.map(renderBlock)}
      </WorkActivityGroup>
    ) : (
      renderBlock(item)
    );
  return <div className="chat-turn-blocks">{items.map(renderItem)}</div>;
}

// ---------------------------------------------------------------- placeholder

const NO_BASH: BashStep[] = [];
const NO_TOOLS: ToolStep[] = [];
const NO_SUBAGENTS: never[] = [];

let thinkingPlaceholders = 0;

/** Counts mounted thinking placeholders in the body's "data-turn-thinking", for page-wide styles. */
export function PlaceholderRailMark() {
  useEffect(() => {
    thinkingPlaceholders += 1;
    document.body.setAttribute('data-turn-thinking', String(thinkingPlaceholders));
    return () => {
      thinkingPlaceholders -= 1;
      if (thinkingPlaceholders <= 0) {
        thinkingPlaceholders = 0;
        document.body.removeAttribute('data-turn-thinking');
      } else document.body.setAttribute('data-turn-thinking', String(thinkingPlaceholders));
    };
  }, []);
  return null;
}

function placeholderText(revealing: boolean, liveCalls: boolean, activity: boolean): string {
  if (revealing) return 'Выводит ответ…';
  if (liveCalls) return 'Выполняет действие…';
  if (activity) return 'Работает…';
  return 'Готовит ответ…';
}

// ---------------------------------------------------------------- the card

export interface TurnCardProps {
  turn: TurnModel;
  index: number;
  /** The open session, for the answer footer's rating and branch. */
  sessionId?: string | null;
  /** A turn of the session is running (the footer then offers no branch). */
  busy?: boolean;
  /** Only the latest turn gets these; the others stay untouched while a turn streams. */
  live: LiveTurnProps | null;
}

function sizeText(bytes: number): string {
  if (bytes >= 1024 * 1024) return `${(bytes / (1024 * 1024)).toFixed(1).replace('.', ',')} МБ`;
  if (bytes >= 1024) return `${Math.round(bytes / 1024)} КБ`;
  return `${bytes} Б`;
}

interface TurnAnswerProps {
  turn: TurnModel;
  streaming: boolean;
  liveTools: ToolStep[];
  liveBash: BashStep[];
  sessionId: string | null;
  busy: boolean;
}

/** The agent's side of a turn that changes with its answer text: the blocks, the worker cards, the caret,
 * the thinking placeholder and the footer. While the turn streams it is the one subscriber of the live
 * text, so a token renders it and nothing else; it stays the same component when the stream ends, so
 * rows keep their open state. */
function TurnAnswer({ turn, streaming, liveTools, liveBash, sessionId, busy }: TurnAnswerProps) {
  const floor = liveAnswerFloor(turn.steps, liveTools, liveBash);
  const reveal = useAnswerReveal(streaming, floor, turn.answer !== '');
  const follow = useContext(TranscriptFollowContext);
  useEffect(() => {
    if (streaming || reveal.revealing) follow?.();
  }, [reveal.text, reveal.revealing, streaming, follow]);
  const answer = turn.answer || (streaming ? reveal.text : '');
  const blocks = buildTurnBlocks(turn.steps, answer, liveTools, liveBash);
  const workers = useMemo(() => mergeTurnWorkers(turn.steps, turn.subagents), [turn.steps, turn.subagents]);
  const placed = placeWorkers(blocks, workers);
  const caret = streamCaretVisible(blocks, streaming) && !turn.answer;
  const activity = turn.steps.length > 0;
  return (
    <>
      {blocks.length > 0 ? (
        <TurnBlocksView
          scope={turn.id}
          blocks={blocks}
          streaming={streaming}
          revealing={reveal.revealing}
          cards={placed.cards}
        />
      ) : null}
      {placed.rest.map((w) => (
        <SubagentCard key={w.id} s={w} live={w.journalOnly !== true} />
      ))}
      {caret ? (
        <span className="chat-caret" aria-hidden="true">
          ▌
        </span>
      ) : null}
      {blocks.length === 0 && streaming ? (
        <div className="chat-thinking" role="status">
          <PlaceholderRailMark />
          {!activity ? (
            <div className="chat-thinking-lines">
              <Skeleton width="72%" />
              <Skeleton width="48%" />
            </div>
          ) : null}
          <span className="chat-thinking-text">
            {placeholderText(reveal.revealing, liveTools.length + liveBash.length > 0, activity)}
          </span>
        </div>
      ) : null}
      {!streaming && !reveal.revealing ? (
        <AnswerFooter
          answer={turn.answer}
          steps={turn.steps}
          turnId={turn.id}
          userText={turn.userText}
          sessionId={sessionId}
          busy={busy}
        />
      ) : null}
    </>
  );
}

function TurnCardView({ turn, index, live, sessionId = null, busy = false }: TurnCardProps) {
  const streaming = turn.isLatest && live?.streaming === true;
  const status = turnStatus(turn, live);
  const label = turnAnchorLabel(turn.userText, turn.note);
  return (
    <article
      className="turn-card"
      data-turn-status={status}
      data-turn-label={label}
      {...{ [TURN_INDEX_ATTRIBUTE]: index }}
      data-turn-number={index + 1}
    >
      {turn.note ? (
        <ContinuationNote text={turn.userText} kind={turn.note} />
      ) : (
        <div className="msg user">
          <div className="msg-role">Вы</div>
          <div className="msg-text">{displayUserText(turn.userText)}</div>
          {turn.attachments.length > 0 ? (
            <ul className="msg-attachments" aria-label="Файлы в контексте">
              {turn.attachments.map((a) => (
                <li key={a.id} className="msg-attachment">
                  <span>{a.name}</span>
                  <span className="msg-attachment-size">{sizeText(a.size)}</span>
                </li>
              ))}
            </ul>
          ) : null}
        </div>
      )}
      <LiveTurnContext.Provider value={streaming}>
        <div className="msg assistant">
          <div className="msg-role">{streaming ? live?.agentName || 'Агент' : 'Агент'}</div>
          <TurnAnswer
            turn={turn}
            streaming={streaming}
            liveTools={streaming ? (live?.liveTools ?? NO_TOOLS) : NO_TOOLS}
            liveBash={streaming ? (live?.liveBash ?? NO_BASH) : NO_BASH}
            sessionId={sessionId}
            busy={busy}
          />
          {live?.truncation ? (
            <div className="chat-truncation" title={TRUNCATION_TITLE}>
              {truncationText(live.truncation)}
            </div>
          ) : null}
          <ExecutionStatusSummary
            steps={turn.steps}
            running={streaming}
            error={turn.isLatest ? (live?.chatError ?? null) : null}
          />
          {/* The rows above already show the calls, so the tabs carry the reasoning texts only. */}
          <StepTabs
            think={turn.think}
            bash={NO_BASH}
            tool={NO_TOOLS}
            subagents={NO_SUBAGENTS}
            running={streaming}
            runningKind={streaming ? live?.runningKind : null}
          />
        </div>
      </LiveTurnContext.Provider>
    </article>
  );
}

function sameLive(a: LiveTurnProps | null, b: LiveTurnProps | null): boolean {
  if (a === b) return true;
  if (!a || !b) return false;
  return (
    a.streaming === b.streaming &&
    a.liveTools === b.liveTools &&
    a.liveBash === b.liveBash &&
    a.runningKind === b.runningKind &&
    a.chatError === b.chatError &&
    a.truncation === b.truncation &&
    a.agentName === b.agentName
  );
}

/** Re-renders only when its model or its live props change: streaming touches the latest turn only. */
export const TurnCard = memo(
  TurnCardView,
  (prev, next) =>
    prev.turn === next.turn &&
    prev.index === next.index &&
    prev.sessionId === next.sessionId &&
    prev.busy === next.busy &&
    sameLive(prev.live, next.live),
);
