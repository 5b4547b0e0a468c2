// The page's daemon client and diagnostics log, built as a production bundle and handed to the test.
import { bootstrapDaemon } from '../../../../apps/web/src/daemon/endpoints';
import { clearDiagnostics, listDiagnostics, logDiagnostic } from '../../../../apps/web/src/daemon/diagnostics';
import { daemonFetch, getDaemonToken, toolsFetch } from '../../../../apps/web/src/daemon/transport';

(window as unknown as Record<string, unknown>)['quorDaemonClient'] = {
  bootstrapDaemon,
  daemonFetch,
  toolsFetch,
  getDaemonToken,
  logDiagnostic,
  listDiagnostics,
  clearDiagnostics,
};
