// The tool and shell steps of a turn as the rows and tabs take them.
import type { StepFlags, ToolRowStep } from './rowText';

export interface ToolStep extends StepFlags {
  id: string;
  name: string;
  /** The argument text as the model sent it. */
  args: string;
  result: string;
}

export interface BashStep extends StepFlags {
  id: string;
  name: string;
  command: string;
  output: string;
}

export function toolRowOf(step: ToolStep): ToolRowStep {
  const { id: _id, args, result, ...flags } = step;
  return { ...flags, kind: 'tool', detail: args, result };
}

export function bashRowOf(step: BashStep): ToolRowStep {
  const { id: _id, command, output, ...flags } = step;
  return { ...flags, kind: 'bash', detail: command, result: output, command };
}
