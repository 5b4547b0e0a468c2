import '../app-state/testing/engineParts';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import { ActionsContext, SettingsContext } from '../app-state/AppProvider';
import type { HubActions, SettingsValue } from '../app-state/AppProvider';
import { OPEN_INSPECTOR_EVENT } from '../shellEvents';
import type { InspectorPane } from '../frame/frameTypes';
import { ContextRail } from './ContextRail';
import { Inspector } from './Inspector';
import { useInspector } from './InspectorContext';
import type { InspectorRequest } from './inspectorTabs';

let select: ((tab: 'preview') => void) | null = null;
function Probe() {
  const ctx = useInspector();
  select = ctx?.selectArtifactTab ?? null;
  return <p data-testid="artifact">{ctx?.artifactTab}</p>;
}

function Harness({ changes = 0, request = null }: { changes?: number; request?: InspectorRequest | null }) {
  const [pane, setPane] = useState<InspectorPane>('artifacts');
  const sub =
    request?.tab === 'context' && request.contextSubTab ? { tab: request.contextSubTab, seq: request.seq } : null;
  return (
    <SettingsContext.Provider
      value={{ sessions: [], currentWorkspaceId: null, currentWorkspacePath: null } as unknown as SettingsValue}
    >
      <ActionsContext.Provider value={{} as HubActions}>
        <Inspector
          tab={pane}
          onTabChange={setPane}
          changesCount={changes}
          request={request}
          onSelectSubagent={() => undefined}
        >
          {pane === 'context' ? <ContextRail initialTab={sub?.tab} tabRequest={sub} /> : <Probe />}
        </Inspector>
      </ActionsContext.Provider>
    </SettingsContext.Provider>
  );
}

const selected = () => screen.getAllByRole('tab').find((t) => t.getAttribute('aria-selected') === 'true')?.textContent;
const fire = (detail: unknown) =>
  act(() => void window.dispatchEvent(new CustomEvent(OPEN_INSPECTOR_EVENT, { detail })));

describe('Inspector', () => {
  it('opens on "Правки" with pending diffs (showing their count) and on "Обзор" without', () => {
    const view = render(<Harness changes={3} />);
    expect(selected()).toBe('Правки3');
    view.unmount();
    render(<Harness />);
    expect(selected()).toBe('Обзор');
  });

  it('turns a context request for "files" into the files tab of the artifacts pane', () => {
    const view = render(<Harness />);
    view.rerender(<Harness request={{ tab: 'context', contextSubTab: 'jobs', seq: 1 }} />);
    expect(selected()).toBe('Контекст');
    expect(screen.getByRole('tab', { name: /Фоновые/ }).getAttribute('aria-selected')).toBe('true');
    fire({ tab: 'context', contextSubTab: 'threads' });
    expect(screen.getByRole('tab', { name: /Треды/ }).getAttribute('aria-selected')).toBe('true');
    fire({ tab: 'context', contextSubTab: 'files' });
    expect(selected()).toBe('Файлы');
    expect(screen.getByTestId('artifact').textContent).toBe('files');
  });

  it('refuses "preview" through the event but lets the changes panel select it', () => {
    render(<Harness />);
    fire({ tab: 'preview' });
    expect(selected()).toBe('Правки');
    expect(screen.queryByRole('tab', { name: 'Превью' })).toBeNull();
    act(() => select?.('preview'));
    expect(selected()).toBe('Превью');
  });

  it('takes two identical requests in a row, the sequence number telling them apart', () => {
    const view = render(<Harness request={{ tab: 'terminal', seq: 1 }} />);
    expect(selected()).toBe('Терминал');
    fireEvent.click(screen.getByRole('tab', { name: 'Обзор' }));
    view.rerender(<Harness request={{ tab: 'terminal', seq: 2 }} />);
    expect(selected()).toBe('Терминал');
  });

  it('moves the focus with the arrow keys, wrapping, without activating a tab', () => {
    render(<Harness />);
    const first = screen.getByRole('tab', { name: 'Обзор' });
    first.focus();
    fireEvent.keyDown(first, { key: 'ArrowLeft' });
    expect(document.activeElement?.textContent).toBe('Проверки');
    fireEvent.keyDown(document.activeElement!, { key: 'Home' });
    expect(document.activeElement).toBe(first);
    expect(selected()).toBe('Обзор');
    expect(screen.getAllByRole('tab').filter((t) => t.tabIndex === 0)).toEqual([first]);
  });
});
