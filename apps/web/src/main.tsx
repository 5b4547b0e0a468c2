import { createRoot } from 'react-dom/client';
import '@quor/ui/quor-ui.css';
import './styles/workspace.css';
import { StrictApp } from './App';
import { applyRenderProfile } from './shell/renderProfile';
import { startFrameHealthMonitor } from './shell/frameHealth';
import { bootstrapDaemon } from './daemon/endpoints';
import { startPageAccountLink } from './daemon/settingsClients';
import { onVendorTokenChange, vendorAccessToken } from './shell/services/api/vendor';

// Entry steps, none awaited: the profile first so the first frame already has the right look.
applyRenderProfile();
startFrameHealthMonitor();
// Where the daemon listens is asked for once, early; requests wait for the answer themselves.
void bootstrapDaemon();
// The device is linked to the account only when the user turned that on in the data settings.
startPageAccountLink({
  accountToken: vendorAccessToken,
  onTokenChange: (listener) => onVendorTokenChange(() => listener()),
});
const mount = document.getElementById('root');
if (mount) createRoot(mount).render(<StrictApp />);
