// Hands the session's own tools to the local executor: the plan tools, the worker supervision tools and the
// owner question. The run controller registers them once; the answer removes them again.
import { runPlanTool } from '../goals/plan';
import { registerContextTools } from '../tools/executor';
import type { ToolRunContext } from '../tools/types';
import type { PlanItem } from '../../sessions/transcript';
import { runAskUserQuestion, runWorkerTool } from './workerTools';

function planContext(context: ToolRunContext) {
  return {
    plan: Array.isArray(context.plan) ? (context.plan as PlanItem[]) : null,
    updatePlan: typeof context.updatePlan === 'function' ? (context.updatePlan as (plan: PlanItem[]) => void) : null,
  };
}

const worker = (name: string) => (args: Record<string, unknown>, context: ToolRunContext) =>
  runWorkerTool(name, JSON.stringify(args), context);

export function registerSessionTools(): () => void {
  return registerContextTools({
    plan: (args, context) => runPlanTool('plan', JSON.stringify(args), planContext(context)),
    todo: (args, context) => runPlanTool('todo', JSON.stringify(args), planContext(context)),
    workers: worker('workers'),
    worker_wait: worker('worker_wait'),
    worker_message: worker('worker_message'),
    worker_stop: worker('worker_stop'),
    ask_user_question: (args, context) => runAskUserQuestion(JSON.stringify(args), context),
  });
}
