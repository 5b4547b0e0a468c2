import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { createHookTrustDesk, loadWorkspaceHooks, localHookTrustStore } from '../../engine/run/hookTrust';
import { HookTrustDialog } from './HookTrustDialog';

const hookFile = JSON.stringify({
  hooks: { PreToolUse: [{ matcher: 'shell', hooks: [{ command: './scripts/guard.sh' }] }] },
});
const readFile = async (path: string) => (path === '.claude/hooks.json' ? hookFile : null);

describe('HookTrustDialog', () => {
  beforeEach(() => localStorage.clear());

  it('shows the commands of the hook file and runs nothing until trusted', async () => {
    const desk = createHookTrustDesk();
    render(<HookTrustDialog desk={desk} />);
    // Each load reads the trust kept so far and asks the desk about an untrusted file.
    const load = () =>
      loadWorkspaceHooks({ workspace: '/w', readFile, store: localHookTrustStore(), requestTrust: desk.requestTrust });
    let loaded!: Promise<{ hooks: unknown[] }>;
    act(() => {
      loaded = load();
    });
    expect(await screen.findByText('./scripts/guard.sh')).toBeTruthy();
    expect(screen.getByText(/PreToolUse · shell/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Не запускать' }));
    expect((await loaded).hooks).toEqual([]);

    act(() => {
      loaded = load();
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Доверять и запускать' }));
    expect((await loaded).hooks).toHaveLength(1);
  });
});
