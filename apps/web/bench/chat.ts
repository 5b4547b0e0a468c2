// The chat panel's derivation when a session opens: every step grouped into turn models, and the step
// classes and blocks of the turns the 40-turn window renders. Printed as the ratio of a
// 2000-turn session to a 40-turn one; the rendering itself is not measured here.
import type { TrajectoryStep } from '../src/sessions/transcript';
import { createTurnModel } from '../src/conversation/chat/models';
import { buildTurnBlocks, groupTurnActivityBlocks, groupTurns } from '../src/conversation/chat/turns';
import { timeAlternating } from './timeIt';

const WINDOW_TURNS = 40;

/** A turn as agents write them: a prompt, reasoning, a read and a test run, and an answer after `tail`. */
export function transcript(turns: number, tail = 'Тесты прошли, модуль поправлен.'): TrajectoryStep[] {
  const steps: TrajectoryStep[] = [];
  let n = 0;
  const add = (fields: Partial<TrajectoryStep>) =>
    steps.push({ id: `s${++n}`, ts: 1000 + n, kind: 'message', ...fields });
  for (let t = 0; t < turns; t += 1) {
    const lead = `Смотрю файл номер ${t}. `;
    add({ role: 'user', content: `Задача ${t}: поправь модуль и проверь тесты` });
    add({ role: 'reasoning', content: 'Нужно прочитать файл и запустить тесты.', textOffset: 0 });
    add({
      kind: 'tool_call',
      toolName: 'read_file',
      content: JSON.stringify({ path: `src/m${t}.ts` }),
      textOffset: lead.length,
    });
    add({ kind: 'tool_result', toolName: 'read_file', content: 'export const x = 1;\n'.repeat(20) });
    add({
      kind: 'tool_call',
      toolName: 'shell',
      content: JSON.stringify({ command: 'npm test' }),
      textOffset: lead.length,
    });
    add({ kind: 'tool_result', toolName: 'shell', content: '12 passed', exitCode: 0 });
    add({ role: 'assistant', content: `${lead}${tail}` });
  }
  return steps;
}

/** What the panel derives on opening: every turn's model, and the blocks of the turns it renders. */
function open(steps: TrajectoryStep[]): number {
  const models = groupTurns(steps).map((group) => createTurnModel(group, false, []));
  let blocks = 0;
  for (const model of models.slice(-WINDOW_TURNS)) {
    blocks += model.think.length;
    const built = buildTurnBlocks(model.steps, model.answer);
    blocks += groupTurnActivityBlocks(built, { streaming: false, liveReasoningKey: null }).length;
  }
  return blocks;
}

export function openBench() {
  const small = transcript(40);
  const large = transcript(2000);
  const [smallMs, largeMs] = timeAlternating([() => open(small), () => open(large)]) as [number, number];
  return { smallMs, largeMs, ratio: largeMs / smallMs };
}
