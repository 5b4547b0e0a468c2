import { describe, expect, it, vi } from 'vitest';
import { CommandConsole, PROMPT } from './commandConsole';
import type { ShellRun } from './shellRun';

function setup(run: ShellRun['run'], decide: ShellRun['decide'] = vi.fn()) {
  let screen = '';
  const onHeld = vi.fn();
  const deny = vi.fn();
  const console = new CommandConsole({
    view: { write: (t) => (screen += t), reset: () => (screen = '') },
    runner: () => ({ run, decide }),
    onHeld,
    deny,
  });
  console.open();
  return { console, onHeld, deny, screen: () => screen };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('the command console', () => {
  it('edits one line, drops escape sequences, and writes the output with CR LF and the exit code', async () => {
    const run = vi.fn(async () => ({ content: 'a\nб\n', isError: false, exitCode: 2 }));
    const c = setup(run);
    c.console.input('ecx\x7fho\x1b[A\x1bOB hi');
    c.console.input('\r');
    await settle();
    expect(run).toHaveBeenCalledWith('echo hi');
    expect(c.screen().endsWith(`ho hi\r\na\r\nб\r\nExit 2\r\n${PROMPT}`)).toBe(true);
    c.console.input('clear\r');
    expect(c.screen()).toBe(PROMPT);
  });

  it('a held command waits for the decision; a lost decision writes the unconfirmed text; input waits meanwhile', async () => {
    const run = vi.fn(async () => ({
      content: '',
      isError: false,
      needsApproval: true,
      approvalId: 'ap1',
      command: 'rm x',
    }));
    const decide = vi.fn(async () => ({ ok: false as const, text: 'Ответа runtime не дождались' }));
    const c = setup(run, decide);
    c.console.input('rm x\r');
    await settle();
    expect(c.onHeld).toHaveBeenLastCalledWith({ approvalId: 'ap1', command: 'rm x' });
    c.console.input('ls\r');
    expect(run).toHaveBeenCalledOnce();
    await c.console.decide('approve');
    expect(decide).toHaveBeenCalledWith('ap1', 'approve');
    expect(c.screen().endsWith(`Ответа runtime не дождались\r\n${PROMPT}`)).toBe(true);
  });

  it('closing the console denies a command still waiting', async () => {
    const c = setup(async () => ({ content: '', isError: false, needsApproval: true, approvalId: 'ap2' }));
    c.console.input('make\r');
    await settle();
    c.console.close();
    expect(c.deny).toHaveBeenCalledWith('ap2');
  });
});
