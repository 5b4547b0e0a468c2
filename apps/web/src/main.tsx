import { createRoot } from 'react-dom/client';
import '@quor/ui/quor-ui.css';
import './styles/workspace.css';
import { StrictApp } from './App';
import { applyRenderProfile } from './shell/renderProfile';
import { startFrameHealthMonitor } from './shell/frameHealth';
import { bootstrapDaemon } from './daemon/endpoints';

// Entry steps, none awaited: the profile first so the first frame already has the right look.
applyRenderProfile();
startFrameHealthMonitor();
// Where the daemon listens is asked for once, early; requests wait for the answer themselves.
void bootstrapDaemon();
const mount = document.getElementById('root');
if (mount) createRoot(mount).render(<StrictApp />);
