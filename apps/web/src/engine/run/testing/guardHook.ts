// A workspace hook file whose one PreToolUse hook guards "shell", and a tool service whose shell runs it:
// the guard exits with code 2 and a reason, every other command succeeds. The commands run are recorded.
import type { FakeDaemon } from '../../tools/testing/fakeDaemon';

export const GUARD_HOOK_FILE = JSON.stringify({
  hooks: { PreToolUse: [{ matcher: 'shell', hooks: [{ command: './guard.sh' }] }] },
});

export const GUARD_REASON = 'build is protected';

export function routeGuardedShell(daemon: FakeDaemon): string[] {
  const commands: string[] = [];
  daemon.route('POST /tools/shell', (request) => {
    const command = (request.body as { command: string }).command;
    commands.push(command);
    return command === './guard.sh'
      ? { json: { command, exitCode: 2, stdout: GUARD_REASON, isError: true } }
      : { json: { command, exitCode: 0, stdout: 'removed' } };
  });
  return commands;
}
