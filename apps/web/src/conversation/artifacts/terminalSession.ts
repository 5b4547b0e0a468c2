// The terminal tab's session: opens or adopts the workspace's daemon terminal, follows its output (stream
// first, then polls that speed up after a keystroke), sends keystrokes and sizes, and stops or restarts it.
// A state the page cannot know is reported as unknown, never as a finished terminal.
import {
  EMPTY_READER,
  forgetTerminal,
  killAndForgetTerminal,
  mergeOutputPage,
  openOrAdoptTerminal,
  pollDelay,
  truncationNote,
  type OutputReader,
  type TerminalClient,
  type TerminalFailure,
  type TerminalRecord,
} from '../../daemon/terminal';
import { errorText } from '../../values';

export type TerminalPhase = 'idle' | 'starting' | 'live' | 'killed' | 'failed' | 'exited';

export const RESIZE_SETTLE_MS = 150;
export const MIN_TERMINAL_SIZE = 2;
export const MAX_FAILED_POLLS = 5;
export const DEFAULT_SIZE = { cols: 80, rows: 24 };
export const STARTING_TEXT = 'Запуск терминала в демоне…';

export interface TerminalState {
  phase: TerminalPhase;
  id: string | null;
  record: TerminalRecord | null;
  output: string;
  reader: OutputReader;
  note: string | null;
  error: string | null;
  refusal: string | null;
}

/** What the session needs of the terminal view. */
export interface TerminalView {
  reset(): void;
  write(text: string): void;
  size(): { cols: number; rows: number } | null;
}

export interface TerminalSessionOptions {
  client: TerminalClient;
  workspace: string;
  view: TerminalView;
  /** Called with a failure that asks for the command console; without it every failure stays on this tab. */
  onFallback?: (failure: TerminalFailure) => void;
  now?: () => number;
}

const RED = (text: string) => `\x1b[31m${text}\x1b[0m\r\n`;

export function wantsConsoleFallback(failure: TerminalFailure): boolean {
  return (failure.status === 404 || failure.status === 501) && failure.code !== 'TERMINAL_NOT_FOUND';
}

export class TerminalSession {
  state: TerminalState = {
    phase: 'idle',
    id: null,
    record: null,
    output: '',
    reader: EMPTY_READER,
    note: null,
    error: null,
    refusal: null,
  };
  private listeners = new Set<() => void>();
  private generation = 0;
  private controller = new AbortController();
  private pollTimer: ReturnType<typeof setTimeout> | null = null;
  private polling = false;
  private failedPolls = 0;
  private lastInputAt = 0;
  private pendingInput = '';
  private sending: Promise<void> | null = null;
  private resizeTimer: ReturnType<typeof setTimeout> | null = null;
  private lastSent: { cols: number; rows: number } | null = null;
  private written = 0;
  private readonly now: () => number;

  constructor(private readonly options: TerminalSessionOptions) {
    this.now = options.now ?? Date.now;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<TerminalState>): void {
    this.state = { ...this.state, ...patch };
    this.syncView();
    for (const listener of this.listeners) listener();
  }

  /** The view gets only what it has not written yet; a shorter text (a restart) is written afresh. */
  private syncView(): void {
    const { output } = this.state;
    if (output.length < this.written) {
      this.options.view.reset();
      this.written = 0;
    }
    if (output.length > this.written) {
      this.options.view.write(output.slice(this.written));
      this.written = output.length;
    }
  }

  private live(generation: number): boolean {
    return generation === this.generation && this.state.phase === 'live';
  }

  dispose(): void {
    this.generation += 1;
    this.controller.abort();
    this.clearTimers();
  }

  private clearTimers(): void {
    if (this.pollTimer !== null) clearTimeout(this.pollTimer);
    if (this.resizeTimer !== null) clearTimeout(this.resizeTimer);
    this.pollTimer = null;
    this.resizeTimer = null;
  }

  async start(): Promise<void> {
    const generation = ++this.generation;
    this.controller.abort();
    this.controller = new AbortController();
    this.clearTimers();
    this.failedPolls = 0;
    this.options.view.reset();
    this.written = 0;
    this.set({ phase: 'starting', output: '', reader: EMPTY_READER, note: null, error: null, refusal: null });
    this.options.view.write(`${STARTING_TEXT}\r\n`);
    const size = this.options.view.size() ?? DEFAULT_SIZE;
    const result = await openOrAdoptTerminal(this.options.client, this.options.workspace, size);
    if (generation !== this.generation) return;
    if (result.kind === 'failed') {
      if (this.options.onFallback && wantsConsoleFallback(result.failure)) {
        this.set({ phase: 'idle' });
        this.options.onFallback(result.failure);
        return;
      }
      this.set({ phase: 'failed', refusal: result.failure.text });
      this.options.view.write(RED(result.failure.text));
      return;
    }
    if (result.kind === 'adopted') {
      this.options.view.reset();
      this.written = 0;
    }
    const s = result.start;
    this.lastSent = { cols: s.cols ?? size.cols, rows: s.rows ?? size.rows };
    const record: TerminalRecord = { id: s.id, command: s.command, startedAt: s.startedAt, exitedAt: null };
    if (s.kind) record.kind = s.kind;
    this.set({ phase: 'live', id: s.id, record, reader: EMPTY_READER, output: '' });
    void this.follow(generation, s.id);
  }

  private merge(page: Parameters<typeof mergeOutputPage>[1]): void {
    const reader = mergeOutputPage(this.state.reader, page);
    this.set({ reader, output: reader.shown, note: truncationNote(reader) });
  }

  private async follow(generation: number, id: string): Promise<void> {
    const { client } = this.options;
    if (client.stream && !this.state.reader.eof) {
      const end = await client.stream(
        id,
        this.state.reader.nextOffset,
        (page) => {
          if (this.live(generation) && this.state.id === id) this.merge(page);
        },
        this.controller.signal,
      );
      if (end.kind === 'aborted') return;
    }
    if (this.live(generation)) this.schedulePoll(generation);
  }

  private schedulePoll(generation: number): void {
    if (this.pollTimer !== null) clearTimeout(this.pollTimer);
    const delay = pollDelay(this.lastInputAt, this.now());
    this.pollTimer = setTimeout(() => {
      this.pollTimer = null;
      void this.pollOnce(generation);
    }, delay);
  }

  /** A keystroke makes the next poll come sooner. */
  private rearm(): void {
    if (!this.polling && this.pollTimer !== null) this.schedulePoll(this.generation);
  }

  private async pollOnce(generation: number): Promise<void> {
    if (!this.live(generation) || this.state.id === null) return;
    const id = this.state.id;
    const { client } = this.options;
    const signal = this.controller.signal;
    this.polling = true;
    try {
      let unreachable: TerminalFailure | null = null;
      let readDetail = this.state.reader.eof;
      if (!readDetail) {
        const out = await client.output(id, this.state.reader.nextOffset, signal);
        if (!this.live(generation)) return;
        if (!out.ok) {
          this.set({
            error: `${out.failure.text} Вывод прочитан не до конца — следующее чтение продолжит с того же места.`,
          });
          if (out.failure.kind === 'unreachable') unreachable = out.failure;
        } else {
          this.merge(out.value);
          readDetail = out.value.eof;
        }
      }
      if (readDetail) {
        const detail = await client.detail(id, {}, signal);
        if (generation !== this.generation) return;
        if (!detail.ok) {
          this.set({
            error: `${detail.failure.text} Состояние терминала по-прежнему определяется последним ответом демона.`,
          });
          if (detail.failure.kind === 'unreachable') unreachable = detail.failure;
        } else {
          const record = detail.value.terminal;
          const phase: TerminalPhase =
            record.exitedAt === null
              ? 'live'
              : record.status === 'killed'
                ? 'killed'
                : record.status === 'failed'
                  ? 'failed'
                  : 'exited';
          this.set({ record, phase });
        }
      }
      if (unreachable) this.pollFailed(unreachable.text);
      else this.failedPolls = 0;
    } catch (error) {
      if (signal.aborted || generation !== this.generation) return;
      this.pollFailed(errorText(error));
    } finally {
      this.polling = false;
    }
    if (this.live(generation)) this.schedulePoll(generation);
  }

  private pollFailed(message: string): void {
    this.failedPolls += 1;
    if (this.failedPolls < MAX_FAILED_POLLS) return;
    this.set({
      phase: 'failed',
      refusal:
        `Чтение вывода терминала прервано после ${this.failedPolls} сбоев подряд: ${message}. ` +
        'Состояние терминала неизвестно — демон перестал отвечать, и это не «терминал завершён».',
    });
  }

  /**
   * Keystrokes go out at once, but one request at a time: concurrent requests may reach the daemon out of
   * order, so what is typed while one is on its way waits and goes in the next request, in order.
   */
  async input(data: string): Promise<void> {
    const id = this.state.id;
    if (id === null || this.state.phase !== 'live') return;
    this.lastInputAt = this.now();
    this.rearm();
    this.pendingInput += data;
    if (this.sending) return this.sending;
    this.sending = (async () => {
      while (this.pendingInput !== '' && this.state.id === id) {
        const batch = this.pendingInput;
        this.pendingInput = '';
        const result = await this.options.client.input(id, batch);
        if (result.ok) {
          this.lastInputAt = this.now();
          this.rearm();
        } else {
          this.set({ error: `${result.failure.text} Ввод НЕ доставлен в терминал.` });
        }
      }
      this.sending = null;
    })();
    return this.sending;
  }

  /** The view's container changed size; the daemon hears of it once the changes settle. */
  viewResized(): void {
    if (this.resizeTimer !== null) clearTimeout(this.resizeTimer);
    this.resizeTimer = setTimeout(() => {
      this.resizeTimer = null;
      void this.sendSize();
    }, RESIZE_SETTLE_MS);
  }

  private async sendSize(): Promise<void> {
    const size = this.options.view.size();
    const id = this.state.id;
    if (!size || id === null || this.state.phase !== 'live') return;
    if (size.cols < MIN_TERMINAL_SIZE || size.rows < MIN_TERMINAL_SIZE) return;
    if (this.lastSent && this.lastSent.cols === size.cols && this.lastSent.rows === size.rows) return;
    const previous = this.lastSent;
    const sent = { ...size };
    this.lastSent = sent;
    const result = await this.options.client.resize(id, size.cols, size.rows);
    if (!result.ok) {
      if (this.lastSent === sent) this.lastSent = previous;
      this.set({ error: `${result.failure.text} Новый размер терминала не применён.` });
    }
  }

  lastSentSize(): { cols: number; rows: number } | null {
    return this.lastSent;
  }

  async stop(): Promise<void> {
    const id = this.state.id;
    if (id === null) return;
    const result = await this.options.client.kill(id);
    if (!result.ok) {
      if (result.failure.kind === 'not_found') forgetTerminal(this.options.workspace, id);
      this.set({ error: `${result.failure.text} Остановка не подтверждена.` });
      return;
    }
    if (result.value.status === 'running') {
      this.set({
        error: `Остановка не подтверждена демоном: он всё ещё сообщает статус «выполняется» для ${id}. Терминал считается работающим.`,
      });
      return;
    }
    forgetTerminal(this.options.workspace, id);
    const phase: TerminalPhase =
      result.value.status === 'killed' ? 'killed' : result.value.status === 'failed' ? 'failed' : 'exited';
    this.set({ phase, record: this.state.record ? { ...this.state.record, status: result.value.status } : null });
  }

  async retry(): Promise<void> {
    const id = this.state.id;
    if (id !== null) await killAndForgetTerminal(this.options.client, this.options.workspace, id);
    await this.start();
  }
}

const STATUS_LABELS: Record<string, string> = {
  running: 'выполняется',
  exited: 'завершён',
  killed: 'остановлен',
  failed: 'ошибка',
};

export function terminalStateDetail(record: TerminalRecord | null, ended: boolean): string {
  const parts: string[] = [];
  if (record && record.exitedAt === null) {
    parts.push(
      record.status && record.status !== 'running'
        ? `работает (демон сообщает статус «${record.status}», но процесс не завершился — это не считается завершением)`
        : 'работает',
    );
  } else {
    parts.push(record?.status ? (STATUS_LABELS[record.status] ?? 'не выполняется') : 'не выполняется');
    if (record?.exitCode !== undefined) parts.push(`код выхода ${record.exitCode}`);
    if (record?.exitedAt) parts.push(`завершён в ${record.exitedAt}`);
  }
  let text = `состояние: ${parts.join(', ')}`;
  if (ended && record?.exitCode === undefined) text += ', код выхода демон не сообщил';
  return text;
}

export function terminalStatusLine(state: TerminalState): string {
  switch (state.phase) {
    case 'starting':
      return 'Запуск терминала…';
    case 'failed':
      return state.refusal ?? 'Терминал не запущен: демон не дал причину.';
    case 'live':
      return state.output === ''
        ? 'Терминал работает. Ожидание вывода (вывод пока не приходил — это не ошибка).'
        : 'Терминал работает.';
    case 'killed':
      return `Терминал остановлен демоном по запросу. ${terminalStateDetail(state.record, true)}`;
    case 'exited':
      return `Терминал завершён: процесс больше не работает. ${terminalStateDetail(state.record, true)}`;
    default:
      return 'Терминал не запущен.';
  }
}
