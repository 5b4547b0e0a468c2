import { createRoot } from 'react-dom/client';
import '@quor/ui/quor-ui.css';
import './styles/workspace.css';
import { StrictApp } from './App';
import { applyRenderProfile } from './shell/renderProfile';
import { startFrameHealthMonitor } from './shell/frameHealth';

// Entry steps, none awaited: the profile first so the first frame already has the right look.
applyRenderProfile();
startFrameHealthMonitor();
const mount = document.getElementById('root');
if (mount) createRoot(mount).render(<StrictApp />);
