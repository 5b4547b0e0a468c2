// Worker subagents as the worker tools and the worker card read them.

export type WorkerStatus = 'running' | 'done' | 'failed' | 'stopped';

export interface WorkerStepSummary {
  name: string;
  summary?: string;
  isError?: boolean;
}

/** One worker at a moment, as `listWorkers` and `waitForWorker` answer it. */
export interface WorkerSnapshot {
  id: string;
  task?: string;
  background?: boolean;
  status: WorkerStatus | 'unknown';
  startedAt?: number;
  elapsedMs?: number;
  stepCount?: number;
  currentTool?: string;
  pendingDecision?: { command?: string; preview?: string };
  resultTail?: string;
  recentSteps?: WorkerStepSummary[];
  undeliveredInjected?: { text?: string; turn?: number }[];
  inboxFailures?: { message?: string; turn?: number }[];
  collapsedInjected?: { text?: string; turn?: number; reason?: string }[];
}

/** The operations of the main run that the worker tools call. */
export interface WorkerSupervision {
  listWorkers(id?: string): WorkerSnapshot[] | Promise<WorkerSnapshot[]>;
  waitForWorker(id: string, ms: number): Promise<WorkerSnapshot | null | undefined>;
  messageWorker(id: string, text: string): boolean | Promise<boolean>;
  stopWorker(id: string): boolean | Promise<boolean>;
}

export interface QuestionOption {
  id: string;
  label: string;
}

export type QuestionAnswer =
  | { kind: 'answered'; option?: QuestionOption; text?: string }
  | { kind: 'timeout' }
  | { kind: string; reason?: string; option?: QuestionOption; text?: string };

export interface QuestionAsker {
  ask(question: { question: string; options: QuestionOption[]; allowText: boolean }): Promise<QuestionAnswer>;
}
