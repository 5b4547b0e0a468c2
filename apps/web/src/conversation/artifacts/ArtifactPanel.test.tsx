import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { ActionsContext, JournalContext, SettingsContext } from '../../shell/app-state/contexts';
import type { HubActions, JournalValue, SettingsValue } from '../../shell/app-state/types';
import type { TrajectoryStep } from '../../sessions/transcript';
import { withFakeDaemon } from '../../engine/tools/testing/fakeDaemon';
import ArtifactPanel from './ArtifactPanel';
import { buildOverviewSubagents, fileTree, filterTree } from './artifactRules';

vi.mock('./TerminalPanel', () => ({ TerminalPanel: () => <div data-testid="terminal" /> }));

const step = (id: string, extra: Partial<TrajectoryStep>): TrajectoryStep =>
  ({ id, ts: 0, kind: 'tool_call', ...extra }) as TrajectoryStep;

describe('artifact rules', () => {
  it('overview rows take the live record by id, mark a journal-only running worker unknown, newest first by status', () => {
    const trajectory = [
      step('l1', { toolName: 'subagent:launch', content: 'первая задача' }),
      step('r1', { kind: 'tool_result', toolName: 'subagent:launch', parentId: 'l1', content: 'итог' }),
      step('l2', { toolName: 'subagent:launch', content: 'вторая задача' }),
      step('c2', { toolName: 'grep', parentId: 'l2' }),
      step('l3', { toolName: 'subagent:launch', content: 'Третья   ЗАДАЧА' }),
    ];
    const live = [
      {
        id: 'w3',
        task: 'третья задача',
        status: 'running',
        agent: 'Ревьюер',
        log: [{}, {}],
        steps: 5,
        background: true,
      },
    ];
    expect(buildOverviewSubagents(live, trajectory).map((r) => [r.id, r.status, r.stepCount, r.background])).toEqual([
      ['w3', 'running', 5, true],
      ['l1', 'done', 0, false],
      ['l2', 'unknown', 1, false],
    ]);
  });

  it('a flat list becomes a tree; the filter keeps matching files and the folders that hold them', () => {
    const tree = fileTree([
      { path: 'src/app/main.ts', isDir: false },
      { path: 'src/lib.ts', isDir: false },
      { path: 'README.md', isDir: false },
      { path: 'docs', isDir: true },
    ]);
    expect(tree.map((n) => [n.name, n.isDir])).toEqual([
      ['src', true],
      ['README.md', false],
      ['docs', true],
    ]);
    expect(JSON.stringify(filterTree(tree, ' MAIN '))).toBe(
      JSON.stringify([
        {
          name: 'src',
          path: 'src',
          isDir: true,
          children: [
            {
              name: 'app',
              path: 'src/app',
              isDir: true,
              children: [{ name: 'main.ts', path: 'src/app/main.ts', isDir: false, children: [] }],
            },
          ],
        },
      ]),
    );
  });
});

function mount(journal: Partial<JournalValue>, actions: Partial<HubActions> = {}, accessMode = 'workspace_write') {
  const settings = {
    settings: { access_mode: accessMode },
    currentWorkspacePath: '/w',
    currentWorkspaceId: 'ws',
    currentSessionId: 's',
    workspaces: [{ id: 'ws', name: 'Проект' }],
  } as unknown as SettingsValue;
  const j = {
    trajectory: [],
    subagents: [],
    deliverables: [],
    files: [],
    activeFile: null,
    fsVersion: 0,
    pendingApprovals: [],
    jobCount: 0,
    ...journal,
  } as unknown as JournalValue;
  return render(
    <SettingsContext.Provider value={settings}>
      <JournalContext.Provider value={j}>
        <ActionsContext.Provider value={actions as HubActions}>
          <ArtifactPanel diffs={(journal.diffs as unknown[]) ?? []} />
        </ActionsContext.Provider>
      </JournalContext.Provider>
    </SettingsContext.Provider>,
  );
}

const tab = (name: string) =>
  within(screen.getByRole('tablist', { name: 'Панель артефактов и проверок' })).getByRole('tab', {
    name: new RegExp(`^${name}`),
  });

// The buttons named so (by their text less the aria-hidden glyph, which is their accessible name here): a role
// query by name would compute the name of each of hundreds of rows from its styles, seconds in jsdom.
function buttonsNamed(container: HTMLElement, name: string | RegExp): HTMLButtonElement[] {
  return [...container.querySelectorAll('button')].filter((b) => {
    const shown = [...b.childNodes].filter((n) => !(n instanceof Element && n.getAttribute('aria-hidden') === 'true'));
    const text = shown
      .map((n) => n.textContent)
      .join('')
      .trim();
    return typeof name === 'string' ? text === name : name.test(text);
  });
}

describe('the artifact panel', () => {
  const fake = withFakeDaemon();

  it('a folder of 400 files shows 150, then 150 more, then the last 100', () => {
    mount({ files: Array.from({ length: 400 }, (_, i) => ({ path: `big/f${i}.txt`, isDir: false })) });
    fireEvent.click(tab('Файлы'));
    const panel = document.getElementById('artifact-panel-files')!;
    const rows = () => buttonsNamed(panel, /f\d+\.txt/).length;
    const button = (name: string | RegExp) => {
      const found = buttonsNamed(panel, name);
      expect(found).toHaveLength(1);
      return found[0]!;
    };
    // The first level starts open.
    expect(rows()).toBe(150);
    fireEvent.click(button('Ещё 150'));
    expect(rows()).toBe(300);
    const last = button('Ещё 100');
    expect(last.title).toBe('Показать ещё 100 из 100');
    fireEvent.click(last);
    expect(rows()).toBe(400);
    fireEvent.click(button(/big/));
    expect(rows()).toBe(0);
  });

  it('an overview row names a role that is its agent once', () => {
    const trajectory = [step('l1', { toolName: 'subagent:launch', content: 'задача' })];
    const worker = { id: 'l1', task: 'задача', status: 'done', log: [{}], background: false };
    for (const [role, line] of [
      ['Исследователь', 'Исследователь · 1 шаг'],
      ['ревьюер', 'Исследователь · ревьюер · 1 шаг'],
    ] as const) {
      const view = mount({ trajectory, subagents: [{ ...worker, agent: 'Исследователь', role }] } as never);
      expect(view.container.querySelector('.artifact-subagent__sub')?.textContent).toBe(line);
      view.unmount();
    }
  });

  it('a new file reads "новый файл"; the accept shortcut does nothing while an approval waits in the chat', () => {
    const acceptDiff = vi.fn();
    const diffs = [{ id: 'd1', path: 'src/new.ts', before: '', after: 'x\n', status: 'proposed' }];
    const view = mount({ diffs, pendingApprovals: [{ callId: 'c' }] } as Partial<JournalValue>, { acceptDiff });
    fireEvent.click(tab('Правки'));
    expect(screen.getByText('src · новый файл')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Y', code: 'KeyY', ctrlKey: true, shiftKey: true });
    expect(acceptDiff).not.toHaveBeenCalled();
    view.unmount();
    mount({ diffs } as Partial<JournalValue>, { acceptDiff });
    fireEvent.click(tab('Правки'));
    fireEvent.keyDown(window, { key: 'Y', code: 'KeyY', ctrlKey: true, shiftKey: true });
    expect(acceptDiff).toHaveBeenCalledWith('d1');
  });

  it('an HTML file is previewed in a frame with an empty sandbox', async () => {
    fake.current.route('GET /tools/read_file', { json: { content: '<script>parent.hacked = 1</script><p>hi</p>' } });
    mount({ activeFile: 'site/index.HTML' });
    fireEvent.click(tab('Превью'));
    const frame = await screen.findByTitle('preview: site/index.HTML');
    expect(frame.getAttribute('sandbox')).toBe('');
    expect(frame.getAttribute('srcdoc')).toContain('<p>hi</p>');
  });

  it('a check runs the shell tool and keeps its result across tab switches', async () => {
    fake.current.route('POST /tools/shell', { json: { content: 'ok\n', exitCode: 0 } });
    mount({});
    fireEvent.click(tab('Проверки'));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Проверить' })));
    await screen.findByRole('button', { name: 'ghost_test test result' });
    expect(fake.current.requests.find((r) => r.path === '/tools/shell')!.body).toMatchObject({
      command: 'echo ok',
      accessMode: 'workspace_write',
    });
    fireEvent.click(tab('Файлы'));
    fireEvent.click(tab('Проверки'));
    expect(screen.getByRole('button', { name: 'ghost_test test result' }).textContent).toContain('PASS');
  });

  it('read-only mode runs no checks', () => {
    mount({}, {}, 'read_only');
    fireEvent.click(tab('Проверки'));
    expect(screen.getByText('Read-Only: выполнение команд отключено.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Проверить' })).toHaveProperty('disabled', true);
  });
});
