import './testing/engineParts';
import { act, fireEvent, render, renderHook, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { SessionDataStore, getSessionDataStore } from '../../sessions/dataStore';
import { createConfigCollections } from '../services/settings/configCollections';
import { createLocalConfigStorage } from '../services/settings/configStorage';
import { withFakeDaemon } from '../../engine/tools/testing/fakeDaemon';
import ArtifactPanel from '../../conversation/artifacts/ArtifactPanel';
import { AppProvider } from './AppProvider';
import { useWorkspaceFiles, type WorkspaceFilesHost } from './workspaceFiles';
import type { DiffItem } from './types';

vi.mock('../../conversation/artifacts/TerminalPanel', () => ({ TerminalPanel: () => null }));

const fake = withFakeDaemon();
const globs = () => fake.current.requests.filter((r) => r.path === '/tools/glob');

function disk(extra: Partial<WorkspaceFilesHost> = {}): WorkspaceFilesHost {
  return { currentWorkspaceId: 'ws', currentWorkspacePath: '/proj', currentSessionId: 's1', diffs: [], ...extra };
}

describe('the workspace files of the hub', () => {
  it('lists a project folder through the glob, sorted; openFile makes the active file', async () => {
    fake.current.route('GET /tools/glob', { json: { files: ['src/b.ts', 'README.md', 'src/a.ts'], truncated: false } });
    const { result } = renderHook((host: WorkspaceFilesHost) => useWorkspaceFiles(host), { initialProps: disk() });
    await waitFor(() =>
      expect(result.current.files).toEqual([
        { path: 'README.md', isDir: false },
        { path: 'src/a.ts', isDir: false },
        { path: 'src/b.ts', isDir: false },
      ]),
    );
    expect(globs()).toHaveLength(1);
    expect(globs()[0]!.query).toMatchObject({ pattern: '**/*', workspace: '/proj' });
    act(() => result.current.openFile('src/a.ts'));
    expect(result.current.activeFile).toBe('src/a.ts');
  });

  it('an applied edit raises the version and lists again; a proposed one does not; a failed re-read keeps the list', async () => {
    let listing = ['a.txt'];
    fake.current.route('GET /tools/glob', () =>
      listing.length ? { json: { files: listing } } : { status: 500, json: { error: 'сбой' } },
    );
    const proposed: DiffItem = { id: 'd1', path: 'b.txt', before: '', after: 'x', ts: 1, status: 'proposed' };
    const { result, rerender } = renderHook((host: WorkspaceFilesHost) => useWorkspaceFiles(host), {
      initialProps: disk(),
    });
    await waitFor(() => expect(result.current.files).toHaveLength(1));
    const start = result.current.fsVersion;

    rerender(disk({ diffs: [proposed] }));
    await act(async () => {});
    expect([result.current.fsVersion, globs().length]).toEqual([start, 1]);

    listing = ['a.txt', 'b.txt'];
    rerender(disk({ diffs: [{ ...proposed, status: 'applied' }] }));
    await waitFor(() => expect(result.current.files).toHaveLength(2));
    expect(result.current.fsVersion).toBe(start + 1);

    // A second edit of the same file applied later is another change.
    listing = [];
    rerender(disk({ diffs: [{ ...proposed, status: 'applied', ts: 2 }] }));
    await waitFor(() => expect(globs()).toHaveLength(3));
    await act(async () => {});
    expect(result.current.fsVersion).toBe(start + 2);
    expect(result.current.files.map((f) => (f as { path: string }).path)).toEqual(['a.txt', 'b.txt']);
  });

  it('another project drops the open file and shows only its own listing', async () => {
    fake.current.route('GET /tools/glob', (req) => ({
      json: { files: req.query.workspace === '/proj' ? ['old.txt'] : ['new.txt'] },
    }));
    const { result, rerender } = renderHook((host: WorkspaceFilesHost) => useWorkspaceFiles(host), {
      initialProps: disk(),
    });
    await waitFor(() => expect(result.current.files).toHaveLength(1));
    act(() => result.current.openFile('old.txt'));
    const before = result.current.fsVersion;
    rerender(disk({ currentWorkspaceId: 'ws2', currentWorkspacePath: '/other' }));
    expect(result.current.activeFile).toBeNull();
    await waitFor(() => expect(result.current.files).toEqual([{ path: 'new.txt', isDir: false }]));
    expect(result.current.fsVersion).toBeGreaterThan(before);
    expect(globs().map((r) => r.query.workspace)).toEqual(['/proj', '/other']);
  });

  it('a project without folder lists its session virtual files and asks the tool service nothing', async () => {
    const scope = { workspaceId: 'virt-ws', sessionId: 'virt-s' };
    getSessionDataStore().config.writeFile(scope, 'notes/plan.md', '# план');
    getSessionDataStore().config.writeFile(scope, 'index.html', '<p>hi</p>');
    const host: WorkspaceFilesHost = {
      currentWorkspaceId: scope.workspaceId,
      currentWorkspacePath: null,
      currentSessionId: scope.sessionId,
      diffs: [],
    };
    const { result, rerender } = renderHook((h: WorkspaceFilesHost) => useWorkspaceFiles(h), { initialProps: host });
    await waitFor(() =>
      expect(result.current.files).toEqual([
        { path: 'index.html', isDir: false },
        { path: 'notes/plan.md', isDir: false },
      ]),
    );
    // Without a session there is no virtual scope: nothing is listed.
    rerender({ ...host, currentSessionId: null });
    await act(async () => {});
    expect(result.current.files).toEqual([]);
    expect(fake.current.requests).toEqual([]);
  });
});

describe('the files tab in the app', () => {
  it('shows the current project folder files from the tool service', async () => {
    fake.current.route('GET /tools/glob', { json: { files: ['src/main.ts', 'package.json'] } });
    const storage = createLocalConfigStorage();
    const store = new SessionDataStore({ config: createConfigCollections({ storage }), storage });
    const project = store.createWorkspace('Проект', 'code', '/proj');
    store.setLastLocation({ workspaceId: project.id, sessionId: null });
    render(
      <AppProvider
        services={{ store: () => store, isSignedIn: () => false, vendor: () => null, logDiagnostic: () => {} }}
      >
        <ArtifactPanel diffs={[]} />
      </AppProvider>,
    );
    fireEvent.click(
      within(screen.getByRole('tablist', { name: 'Панель артефактов и проверок' })).getByRole('tab', {
        name: /^Файлы/,
      }),
    );
    const panel = document.getElementById('artifact-panel-files')!;
    await within(panel).findByRole('button', { name: /main\.ts/ });
    expect(within(panel).getByRole('button', { name: /package\.json/ })).toBeTruthy();
    expect(globs()[0]!.query.workspace).toBe('/proj');
  });
});
