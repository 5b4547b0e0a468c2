// The step tabs of a turn (thinking, tool calls, shell calls, subagents) with their compact legacy rows.
import { useState, type ReactNode } from 'react';
import { DiffPreview } from '../diff/DiffPreview';
import { MarkdownMessage } from '../markdown/MarkdownMessage';
import { stepTruncationNote } from './outcome';
import { cutText, parseArgs } from './meta';
import { STATUS_WORDS, rowOutcome, rowReason, rowStatus, type RowStatus } from './rowText';
import { bashRowOf, toolRowOf, type BashStep, type ToolStep } from './steps';

const PREVIEW_LIMIT = 88;
const RAW_ARGS_LIMIT = 600;
const RESULT_LIMIT = 1200;

function cut(text: string, limit: number): string {
  return text.length <= limit ? text : `${text.slice(0, limit)}…`;
}

function argsPreview(args: string): string {
  const parsed = parseArgs(args);
  for (const [key, value] of Object.entries(parsed)) {
    if (typeof value === 'string' && value.trim() !== '') return cutText(`${key}: ${value}`, PREVIEW_LIMIT);
  }
  return `${Object.keys(parsed).length} параметров`;
}

function prettyOrRaw(args: string): string {
  try {
    return JSON.stringify(JSON.parse(args), null, 2);
  } catch {
    return cut(args, RAW_ARGS_LIMIT);
  }
}

const SHELL_WORDS: Partial<Record<RowStatus, string>> = {
  error: '→ ошибка',
  done: '→ ок',
  no_result: '→ нет результата',
  interrupted: '→ нет результата',
};

function LegacyRow({
  kind,
  name,
  status,
  preview,
  reason,
  note,
  command,
  open,
  onToggle,
  children,
}: {
  kind: 'tool' | 'bash';
  name: string;
  status: RowStatus;
  preview: string;
  reason: string | null;
  note: string | null;
  command?: string;
  open: boolean;
  onToggle: () => void;
  children?: ReactNode;
}) {
  const word = kind === 'bash' ? (SHELL_WORDS[status] ?? STATUS_WORDS[status]) : STATUS_WORDS[status];
  return (
    <div className="dsh-step-row" data-status={status} data-kind={kind}>
      <button type="button" className="dsh-step-head" aria-expanded={open} onClick={onToggle}>
        <span className="dsh-step-name">{name}</span>
        <span className="dsh-step-preview">{preview}</span>
        <span className="dsh-step-status">{word}</span>
      </button>
      {reason ? <div className="dsh-tool-reason">{reason}</div> : null}
      {note ? <div className="dsh-tool-note">{note}</div> : null}
      {status === 'awaiting' && command ? <div className="dsh-tool-line">{`команда: ${command}`}</div> : null}
      {open ? <div className="dsh-step-body">{children}</div> : null}
    </div>
  );
}

export function ToolCallRow({ step }: { step: ToolStep }) {
  const [open, setOpen] = useState(false);
  const row = toolRowOf(step);
  const status = rowStatus(row, rowOutcome(row));
  return (
    <LegacyRow
      kind="tool"
      name={step.name}
      status={status}
      preview={argsPreview(step.args)}
      reason={rowReason(row, status)}
      note={stepTruncationNote(row)}
      command={step.command}
      open={open}
      onToggle={() => setOpen(!open)}
    >
      {status === 'awaiting' && step.preview ? (
        <>
          <div>будет записано</div>
          <DiffPreview preview={step.preview} />
        </>
      ) : null}
      <div>{`инструмент: ${step.name}`}</div>
      <div>вход</div>
      <pre className="dsh-tool-pre">{prettyOrRaw(step.args)}</pre>
      {step.result.trim() !== '' ? (
        <>
          <div>результат</div>
          <pre className="dsh-tool-pre">{cut(step.result, RESULT_LIMIT)}</pre>
        </>
      ) : null}
    </LegacyRow>
  );
}

export function BashCallRow({ step }: { step: BashStep }) {
  const [open, setOpen] = useState(false);
  const row = bashRowOf(step);
  const status = rowStatus(row, rowOutcome(row));
  return (
    <LegacyRow
      kind="bash"
      name={step.name}
      status={status}
      preview={cutText(step.command, PREVIEW_LIMIT)}
      reason={rowReason(row, status)}
      note={stepTruncationNote(row)}
      command={step.command}
      open={open}
      onToggle={() => setOpen(!open)}
    >
      <div>{`инструмент: ${step.name}`}</div>
      <div>вход</div>
      <pre className="dsh-tool-pre">{step.command}</pre>
      {step.output.trim() !== '' ? (
        <>
          <div>результат</div>
          <pre className="dsh-tool-pre">{cut(step.output, RESULT_LIMIT)}</pre>
        </>
      ) : null}
    </LegacyRow>
  );
}

export interface SubagentEntry {
  id: string;
  task: string;
  status?: string;
}

type TabKey = 'think' | 'tool' | 'bash' | 'subagents';

export interface StepTabsProps {
  think: string[];
  bash: BashStep[];
  tool: ToolStep[];
  subagents: SubagentEntry[];
  running: boolean;
  runningKind?: 'think' | 'tool' | 'bash' | null;
}

export function StepTabs({ think, bash, tool, subagents, running, runningKind }: StepTabsProps) {
  const seen = new Set<string>();
  const tools = tool.filter((t) => {
    const key = `${t.id}|${t.name}|${t.args}`;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
  const subagentRunning = subagents.some((s) => s.status === 'running');
  const [open, setOpen] = useState<Set<TabKey>>(() => {
    const initial = new Set<TabKey>();
    if (running && runningKind) initial.add(runningKind);
    if (running && subagentRunning) initial.add('subagents');
    return initial;
  });
  const toggle = (key: TabKey) =>
    setOpen((current) => {
      const next = new Set(current);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });
  const bashRows = bash.map((b) => ({ step: b, status: rowStatus(bashRowOf(b)) }));
  const errors = bashRows.filter((b) => b.status === 'error').length;
  const refusals = bashRows.filter((b) => b.status === 'policy' || b.status === 'denied').length;
  const waiting = bashRows.filter((b) => b.status === 'awaiting').length;
  const bashCount = `${bash.length}${errors ? ` · ${errors} ошиб` : ''}${refusals ? ` · ${refusals} отказ` : ''}${waiting ? ` · ${waiting} ждёт` : ''}`;
  const tabs: { key: TabKey; label: string; count: string | null; shown: boolean }[] = [
    { key: 'think', label: 'Think', count: think.length > 1 ? String(think.length) : null, shown: think.length > 0 },
    { key: 'tool', label: 'Tool call', count: String(tools.length), shown: tools.length > 0 },
    { key: 'bash', label: 'Bash', count: bashCount, shown: bash.length > 0 },
    { key: 'subagents', label: 'Subagent', count: String(subagents.length), shown: subagents.length > 0 },
  ];
  const visible = tabs.filter((t) => t.shown);
  if (visible.length === 0) return null;
  return (
    <div className="dsh-step-tabs">
      <div className="dsh-step-tab-row">
        {visible.map((t) => (
          <button
            key={t.key}
            type="button"
            className="dsh-step-tab"
            aria-expanded={open.has(t.key)}
            data-tab={t.key}
            onClick={() => toggle(t.key)}
          >
            {t.label}
            {t.count ? <span className="dsh-step-count">{t.count}</span> : null}
          </button>
        ))}
      </div>
      {open.has('think') && think.length > 0 ? (
        <div className="dsh-step-panel" data-tab="think">
          {think.map((text, i) => (
            <MarkdownMessage key={i} text={text} />
          ))}
        </div>
      ) : null}
      {open.has('tool') && tools.length > 0 ? (
        <div className="dsh-step-panel" data-tab="tool">
          {tools.map((t) => (
            <ToolCallRow key={`${t.id}|${t.name}`} step={t} />
          ))}
        </div>
      ) : null}
      {open.has('bash') && bash.length > 0 ? (
        <div className="dsh-step-panel" data-tab="bash">
          {bash.map((b, i) => (
            <BashCallRow key={`${b.id}|${i}`} step={b} />
          ))}
        </div>
      ) : null}
      {open.has('subagents') && subagents.length > 0 ? (
        <ul className="dsh-step-panel" data-tab="subagents">
          {subagents.map((s) => (
            <li key={s.id} data-status={s.status}>
              {s.task}
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
