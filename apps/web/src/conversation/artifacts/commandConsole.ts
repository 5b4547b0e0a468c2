// The terminal tab's fallback when the daemon has no terminals: a console that edits one line locally and
// runs it as the local tool executor's shell command, showing the output once the command has finished.
import type { ToolResult } from '../../engine/tools/executor';
import type { ShellRun } from './shellRun';
import { errorText } from '../../values';

export const CONSOLE_BANNER = [
  'Plenara — command console · локальный runtime',
  'Консоль команд: вывод показывается после завершения. Интерактивный PTY — отдельный режим вкладки «Интерактивный PTY».',
];
export const PROMPT = '$ ';

export interface ConsoleView {
  write(text: string): void;
  reset(): void;
}

export interface HeldCommand {
  approvalId: string;
  command: string;
}

export interface CommandConsoleOptions {
  view: ConsoleView;
  /** A fresh run for each command (its own cancel signal). */
  runner: () => ShellRun;
  /** Told when a command waits for the owner's decision, and with null when it no longer does. */
  onHeld: (held: HeldCommand | null) => void;
  deny: (approvalId: string) => void;
}

const crlf = (text: string) => text.replace(/\r?\n/g, '\r\n');

export class CommandConsole {
  private line = '';
  private running = false;
  private held: { approvalId: string; command: string; run: ShellRun } | null = null;
  private closed = false;

  constructor(private readonly options: CommandConsoleOptions) {}

  open(): void {
    this.options.view.write(`${CONSOLE_BANNER.join('\r\n')}\r\n${PROMPT}`);
  }

  get busy(): boolean {
    return this.running;
  }

  /** Keystrokes of the view: printable text is echoed, Enter submits, Backspace deletes, escape sequences are dropped. */
  input(data: string): void {
    if (this.running || this.closed) return;
    for (let i = 0; i < data.length; i += 1) {
      const ch = data[i]!;
      if (ch === '\x1b') {
        // CSI and SS3 sequences end at their final byte; a lone ESC is dropped.
        if (data[i + 1] === '[' || data[i + 1] === 'O') {
          i += 2;
          while (i < data.length && !/[@-~]/.test(data[i]!)) i += 1;
        }
        continue;
      }
      if (ch === '\r' || ch === '\n') {
        void this.submit();
        return;
      }
      if (ch === '\x7f' || ch === '\b') {
        if (this.line !== '') {
          this.line = [...this.line].slice(0, -1).join('');
          this.options.view.write('\b \b');
        }
        continue;
      }
      if (ch < ' ') continue;
      this.line += ch;
      this.options.view.write(ch);
    }
  }

  private async submit(): Promise<void> {
    const command = this.line.trim();
    this.line = '';
    this.options.view.write('\r\n');
    if (command === '') return this.prompt();
    if (command === 'clear') {
      this.options.view.reset();
      return this.prompt();
    }
    this.running = true;
    const run = this.options.runner();
    let result: ToolResult;
    try {
      result = await run.run(command);
    } catch (error) {
      this.finish({ content: errorText(error), isError: true });
      return;
    }
    if (this.closed) return;
    if (result.needsApproval && result.approvalId) {
      this.held = { approvalId: result.approvalId, command: result.command ?? command, run };
      this.options.onHeld({ approvalId: result.approvalId, command: this.held.command });
      return;
    }
    this.finish(result);
  }

  async decide(decision: 'approve' | 'deny'): Promise<void> {
    const held = this.held;
    if (!held) return;
    this.held = null;
    this.options.onHeld(null);
    const outcome = await held.run.decide(held.approvalId, decision);
    if (this.closed) return;
    if (outcome.ok) this.finish(outcome.result);
    else this.finish({ content: outcome.text, isError: true });
  }

  private finish(result: Pick<ToolResult, 'content' | 'isError' | 'exitCode'>): void {
    const body = result.content ?? '';
    let text = crlf(body);
    if (text !== '' && !text.endsWith('\r\n')) text += '\r\n';
    if (typeof result.exitCode === 'number') text += `Exit ${result.exitCode}\r\n`;
    this.options.view.write(text);
    this.running = false;
    this.prompt();
  }

  private prompt(): void {
    this.options.view.write(PROMPT);
  }

  /** Closing the console denies a command still waiting for a decision. */
  close(): void {
    this.closed = true;
    if (this.held) this.options.deny(this.held.approvalId);
    this.held = null;
  }
}
