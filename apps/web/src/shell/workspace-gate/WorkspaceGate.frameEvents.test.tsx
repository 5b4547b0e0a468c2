import '../app-state/testing/engineParts';
import { render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { AppProvider } from '../app-state/AppProvider';
import { vendorTokenStore } from '../services/api/vendor';
import { ENTRY_CHOICE_KEY, ONBOARDING_COMPLETE_KEY } from '../gateFlags';
import { requestSettings } from '../shellEvents';
import { WorkspaceGate } from './WorkspaceGate';

// The frame's chunk arrives only when the test lets it (once per file: the module is loaded once).
const frameChunk = vi.hoisted(() => {
  let release = () => {};
  const arrived = new Promise<void>((resolve) => {
    release = resolve;
  });
  return { arrived, release: () => release() };
});
vi.mock('../frame/WorkspaceShell', async (importOriginal) => {
  await frameChunk.arrived;
  return importOriginal();
});
vi.mock('../accountToken', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../accountToken')>()),
  vendorTokensReady: () => Promise.resolve(),
}));

beforeEach(() => {
  localStorage.clear();
  vendorTokenStore().clear();
});

describe('WorkspaceGate and the frame it loads', () => {
  it('a settings request made while the frame is still loading opens the settings once the frame is up', async () => {
    localStorage.setItem(ENTRY_CHOICE_KEY, 'guest');
    localStorage.setItem(ONBOARDING_COMPLETE_KEY, '1');
    render(
      <AppProvider initial={{ booting: false }}>
        <WorkspaceGate />
      </AppProvider>,
    );
    expect((await screen.findByRole('status')).className).toBe('boot');
    requestSettings('data');
    frameChunk.release();
    expect(await screen.findByRole('dialog', { name: 'Настройки' }, { timeout: 5000 })).toBeTruthy();
    expect(document.querySelector('.app-frame')).not.toBeNull();
  });
});
