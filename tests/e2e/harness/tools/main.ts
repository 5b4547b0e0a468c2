// The agent's tool executor built as a production bundle, with a virtual workspace held in the page, for
// the end-to-end tests: they call it as the run loop does and watch the page's own timer while it works.
import { executeLocalTool } from '../../../../apps/web/src/engine/tools/executor';
import { defaultGrepRunner } from '../../../../apps/web/src/engine/tools/grepRunner';
import type { ToolRunContext } from '../../../../apps/web/src/engine/tools/types';
import type { VirtualFileStore } from '../../../../apps/web/src/engine/tools/virtualWorkspace';

const files: Record<string, string> = {};
const store: VirtualFileStore = {
  getFiles: () => ({ ...files }),
  readFile: (_scope, path) => files[path] ?? null,
  writeFile: (_scope, path, content) => {
    files[path] = content;
  },
};

let ticks = 0;
setInterval(() => {
  ticks += 1;
}, 50);

(window as unknown as Record<string, unknown>)['quorTools'] = {
  ticks: () => ticks,
  seed: (seed: Record<string, string>) => Object.assign(files, seed),
  run: (name: string, args: string, context: ToolRunContext, grepBudgetMs?: number) =>
    executeLocalTool(name, args, context, { virtualFiles: () => store, grep: defaultGrepRunner, grepBudgetMs }),
};
