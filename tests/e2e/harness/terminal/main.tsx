// Two terminal panels of one workspace over the real stand-in daemon, for the end-to-end tests. The test
// hands over the tool service's address, its token and the workspace in the page's query.
import { createRoot } from 'react-dom/client';
import { setDaemonToken } from '../../../../apps/web/src/daemon/transport';
import { TerminalPanel } from '../../../../apps/web/src/conversation/artifacts/TerminalPanel';

const query = new URLSearchParams(location.search);
localStorage.setItem('quor.tools_url', query.get('tools') ?? '');
setDaemonToken(query.get('token'));
const workspace = query.get('ws');

// With "console=1" one panel that may fall back to the command console, its commands run in full access.
const place = { accessMode: 'full_access' as const, workspacePath: workspace, workspaceId: 'w', sessionId: 's' };

createRoot(document.getElementById('root')!).render(
  query.get('console') === '1' ? (
    <div id="console" style={{ display: 'flex', height: '90vh' }}>
      <TerminalPanel workspace={workspace} place={place} />
    </div>
  ) : (
  <div style={{ display: 'flex', gap: 8, height: '90vh' }}>
    <div id="first" style={{ flex: 1, display: 'flex' }}>
      <TerminalPanel workspace={workspace} />
    </div>
    <div id="second" style={{ flex: 1, display: 'flex' }}>
      <TerminalPanel workspace={workspace} />
    </div>
  </div>
  ),
);
