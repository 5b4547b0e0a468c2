// The workspace's heavy panels, each loaded on first use. The modules below are the places where the
// owning views plug in; a panel that fails to load throws to the root error boundary.
import { lazy } from 'react';
import { LoadingPlaceholder } from '@quor/ui';

export const PANEL_FALLBACK_LABEL = 'Загрузка панели…';

export function PanelFallback() {
  return (
    <div className="gv-panel-fallback">
      <LoadingPlaceholder shape="lines" count={6} label={PANEL_FALLBACK_LABEL} />
    </div>
  );
}

export const ConversationPanel = lazy(() => import('../../conversation/chat/ChatPanel'));
export const TimelinePanel = lazy(() => import('../../conversation/trajectory/TrajectoryPanel'));
export const WorkerDetail = lazy(() => import('../../conversation/subagents/SubagentDetail'));
export const MediaWorkspace = lazy(() => import('../media/MediaWorkspace'));
export const ChangesPanel = lazy(() => import('../../conversation/artifacts/ArtifactPanel'));
export const SettingsPanel = lazy(() => import('../settings-panel/SettingsPanel'));
export const CompanionPanel = lazy(() => import('../../companion/CompanionPanel'));
export const SessionSearch = lazy(() => import('../../conversation/search/SessionSearch'));
export const CompanionBridge = lazy(() => import('../../companion/CompanionBridge'));
export const ContextRail = lazy(() => import('../inspector/ContextRail').then((m) => ({ default: m.ContextRail })));
export const AccountPanel = lazy(() => import('../account/AccountPanel').then((m) => ({ default: m.AccountPanel })));
