// The run engine's heavy half, loaded after the page first shows: the run controller with the loop, the tools,
// the workers and the server runs. The hub reaches it through `loadEngineParts` (runEngine.tsx).
export { RunController } from '../../engine/controller/runController';
export { ServerRuns } from '../../engine/server/serverRuns';
export { searchSettings } from '../../engine/tools/webSearch';
export { registerSessionTools } from '../../engine/workers/contextTools';
export { sessionTotals } from '../../engine/run/metrics';
export { restoreContextMeasurement } from '../../engine/run/context';
