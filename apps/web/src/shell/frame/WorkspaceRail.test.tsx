import '../app-state/testing/engineParts';
import { render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { ActionsContext, SettingsContext } from '../app-state/AppProvider';
import type { HubActions, SettingsValue } from '../app-state/AppProvider';
import type { Surface } from './frameTypes';
import { WorkspaceRail } from './WorkspaceRail';

const ARC = { id: 'ws-a', name: 'ArcEngine', domain: 'code', path: '/home/u/arc', updated_at: '' };

function renderRail(activeSurface: Surface) {
  const state = {
    workspaces: [ARC],
    sessions: [],
    currentWorkspaceId: 'ws-a',
    currentSessionId: null,
  } as unknown as SettingsValue;
  const noop = vi.fn();
  render(
    <SettingsContext.Provider value={state}>
      <ActionsContext.Provider value={{} as HubActions}>
        <WorkspaceRail
          projects={[ARC]}
          currentWorkspaceId="ws-a"
          user={null}
          activeSurface={activeSurface}
          onSelectSurface={noop}
          onOpenSettings={noop}
          onOpenPalette={noop}
          onOpenDevices={noop}
          onToggleSidebar={noop}
          addProjectRequest={0}
          folderRequest={null}
          onRequestFolder={noop}
          onRequestAddProject={noop}
          onCreateTaskInProject={noop}
          visibleWorkspaceId={null}
          onVisibleWorkspaceChange={noop}
          setMediaRailHost={noop}
        />
      </ActionsContext.Provider>
    </SettingsContext.Provider>,
  );
}

describe('WorkspaceRail', () => {
  it.each<Surface>(['task', 'media'])(
    'on the %s surface the project switcher heads the rail, beside the fold button',
    (surface) => {
      renderRail(surface);
      const switcher = screen.getByRole('button', { name: 'Проект: ArcEngine. Сменить проект' });
      const buttons = screen.getAllByRole('button');
      expect(buttons.indexOf(switcher)).toBe(0);
      expect(buttons[1]).toBe(screen.getByRole('button', { name: 'Свернуть боковую панель' }));
    },
  );
});
