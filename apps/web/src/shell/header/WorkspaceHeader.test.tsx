import '../app-state/testing/engineParts';
import { act, render, screen, waitFor } from '@testing-library/react';
import { expect, it, vi } from 'vitest';
import { freshStore, localHubServices } from '../settings-panel/testing/mountPanel';
import { AppProvider } from '../app-state/AppProvider';
import { fakeEngine } from '../../conversation/chat/testing/fakeEngine';
import { deriveStatus } from './agentStatus';
import { projectCrumb } from './headerModel';
import { WorkspaceHeader } from './WorkspaceHeader';

// The status pill's derivation, counted: a call is a render of the pill.
vi.mock('./agentStatus', async (importOriginal) => {
  const actual = await importOriginal<typeof import('./agentStatus')>();
  return { ...actual, deriveStatus: vi.fn(actual.deriveStatus) };
});

// The project crumb is worked out as the header draws: a call is a drawing of the header.
vi.mock('./headerModel', async (importOriginal) => {
  const actual = await importOriginal<typeof import('./headerModel')>();
  return { ...actual, projectCrumb: vi.fn(actual.projectCrumb) };
});

it('a step of a run does not draw the header or its status pill again; a decision they show does', async () => {
  const engine = fakeEngine();
  render(
    <AppProvider services={localHubServices(freshStore())} useRunEngine={(h) => engine.use(h)}>
      <WorkspaceHeader
        activeSurface="task"
        narrow={false}
        onToggleRail={() => {}}
        mainView="chat"
        onMainViewChange={() => {}}
        inspectorShown={false}
        onToggleInspector={() => {}}
        inspectorToggleRef={null}
        setHeaderMediaHost={() => {}}
      />
    </AppProvider>,
  );
  act(() => engine.set({ streaming: true }));
  await waitFor(() => expect(screen.getByRole('status').dataset.state).toBe('running'));
  await act(async () => {});
  const derived = vi.mocked(deriveStatus);
  const drawn = vi.mocked(projectCrumb);
  derived.mockClear();
  drawn.mockClear();

  act(() => engine.host().setTrajectory([{ id: 'c1', ts: 1, kind: 'tool_call', toolName: 'read_file' }]));
  act(() => engine.set({ activeToolCalls: [{ id: 'c1', name: 'read_file', args: '{}' }] }));
  expect(derived).not.toHaveBeenCalled();
  expect(drawn).not.toHaveBeenCalled();

  act(() => engine.set({ pendingQuestions: [{ id: 'q1', question: 'Какой файл?' }], awaitingDecision: true }));
  expect(derived).toHaveBeenCalled();
  expect(drawn).toHaveBeenCalled();
  await waitFor(() => expect(screen.getByRole('status').dataset.state).toBe('waiting'));
});
