import {
  allowCommandInProject,
  applyPreset,
  approvalKindOf,
  isCommandAllowedInProject,
  loadProjectApprovals,
  PERMISSION_PRESETS,
  PROJECT_APPROVALS_KEY,
  presetIdFor,
  presetSettingsPatch,
  revokeCommandInProject,
  saveProjectApprovals,
  settingsToPermission,
  shouldAutoApprove,
} from './policy';

afterEach(() => localStorage.clear());

describe('permission presets', () => {
  it.each([
    [{ accessMode: 'full_access', approvalPolicy: 'ask' }, 'full-access-ask'],
    [{ accessMode: 'read_only', approvalPolicy: 'ask' }, 'custom'],
    [{ accessMode: 'workspace_write', approvalPolicy: 'never' }, 'workspace-write'],
  ] as const)('presetIdFor(%o) = %s', (permission, id) => {
    expect(presetIdFor(permission)).toBe(id);
  });

  it('reads the setting and writes only what changes', () => {
    const current = settingsToPermission({ access_mode: 'read_only', confirm_even_in_full_access: false });
    expect(presetSettingsPatch('full-access-ask', current)).toEqual({
      access_mode: 'full_access',
      confirm_even_in_full_access: true,
      default_permission_preset: 'full-access-ask',
    });
    expect(presetSettingsPatch('read-only', current)).toEqual({});
    expect(() => presetSettingsPatch('custom', current)).toThrow(
      'permission preset "custom" cannot be persisted: only a real table preset is selectable',
    );
  });

  it('refuses a preset above the ceiling with the reason', () => {
    const full = PERMISSION_PRESETS[3]!;
    const current = { accessMode: 'read_only', approvalPolicy: 'never' } as const;
    expect(applyPreset(full, current, 'workspace_write')).toEqual({
      ok: false,
      reason:
        'Серверный лимит доступа ($QUOR_MAX_ACCESS_MODE) разрешает не выше «Workspace Work», а пресет «Полный доступ» требует «Full Access»: применить его нельзя.',
    });
    expect(applyPreset(PERMISSION_PRESETS[0]!, current, null)).toEqual({ ok: true, permission: current });
  });
});

describe('approvals', () => {
  it.each([
    [{ profileAsk: true, toolName: 'shell' }, 'profile'],
    [{ approvalId: 'profile:c1' }, 'profile'],
    [{ preview: { path: 'a', before: '', after: 'b' }, toolName: 'shell' }, 'write'],
    [{ kind: 'shell', toolName: 'write_file' }, 'shell'],
    [{ toolName: 'edit_file' }, 'write'],
    [{ toolName: 'bash' }, 'shell'],
    [{ toolName: 'web_fetch' }, 'profile'],
    [{}, 'shell'],
  ])('approvalKindOf(%o) = %s', (request, kind) => {
    expect(approvalKindOf(request)).toBe(kind);
  });

  it('approves automatically only in full access without the flag or a profile ask', () => {
    expect(shouldAutoApprove('full_access', null, 'shell', false)).toBe(true);
    expect(shouldAutoApprove('full_access', null, 'shell', true)).toBe(false);
    expect(shouldAutoApprove('workspace_write', null, 'shell', false)).toBe(false);
    expect(shouldAutoApprove('full_access', { permissions: { shell: 'ask' } }, 'shell', false)).toBe(false);
  });
});

describe('project command memory', () => {
  it('loads trimmed, deduplicated, rememberable commands and drops bad values', () => {
    localStorage.setItem(
      PROJECT_APPROVALS_KEY,
      JSON.stringify({ p1: ['  make  ', 'make', 7, '', 'x'.repeat(2001)], '': ['ls'], p2: 'ls', p3: [' '] }),
    );
    expect(loadProjectApprovals()).toEqual({ p1: ['make'] });
    for (const raw of ['not json', '[]', 'null']) {
      localStorage.setItem(PROJECT_APPROVALS_KEY, raw);
      expect(loadProjectApprovals()).toEqual({});
    }
  });

  it('the 101st command pushes out the oldest, and the memory round-trips', () => {
    let map = {};
    for (let i = 1; i <= 101; i += 1) map = allowCommandInProject(map, 'p', `cmd ${i}`);
    const list = (map as Record<string, string[]>).p!;
    expect(list).toHaveLength(100);
    expect(list[0]).toBe('cmd 2');
    expect(list[99]).toBe('cmd 101');
    expect(saveProjectApprovals(map)).toBe(true);
    expect(loadProjectApprovals()).toEqual(map);
  });

  it('allows, checks and revokes per project', () => {
    const empty = {};
    expect(allowCommandInProject(empty, '', 'ls')).toBe(empty);
    expect(allowCommandInProject(empty, 'p', 'x'.repeat(2001))).toBe(empty);
    const map = allowCommandInProject(empty, 'p', ' npm test ');
    expect(allowCommandInProject(map, 'p', 'npm test')).toBe(map);
    expect(isCommandAllowedInProject(map, 'p', 'npm test  ')).toBe(true);
    expect(isCommandAllowedInProject(map, 'q', 'npm test')).toBe(false);
    expect(revokeCommandInProject(map, 'p', 'other')).toBe(map);
    expect(revokeCommandInProject(map, 'p', 'npm test')).toEqual({});
  });
});
