import { Suspense } from 'react';
import { act, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { PanelDepsContext, type SettingsPanelDeps } from '../panelDeps';
import { RESET_REPORT_KEY, stashResetReport } from '../resetReport';
import { ResetPanel } from './ResetPanel';

const deps = {
  resetDeps: () => ({
    storage: () => window.localStorage,
    secrets: { backend: 'none', reachable: false },
    pairing: { kind: 'unavailable', error: null },
    discardPendingWrites: () => {},
  }),
  reload: () => {},
} as unknown as SettingsPanelDeps;

// Suspends its first render, as a part whose code is still loading does: React drops that whole render. The
// test lets it load, so nothing waits on a timer.
let ready = false;
let loaded: (() => void) | null = null;
const loading = () =>
  new Promise<void>((resolve) => {
    loaded = () => ((ready = true), resolve());
  });
let pending: Promise<void> | null = null;
// The panel reads what a reset would remove after it shows: a macrotask lets that reading end inside `act`.
const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
function LoadsOnce() {
  if (!ready) throw (pending ??= loading());
  return null;
}

afterEach(() => {
  window.sessionStorage.clear();
  ready = false;
  loaded = null;
  pending = null;
});

describe('the reset report after the reload', () => {
  it('is shown even when the first render is thrown away, and only once', async () => {
    stashResetReport('Удалённые ключи: quor.sessions.');
    const view = render(
      <PanelDepsContext.Provider value={deps}>
        <Suspense fallback={null}>
          <ResetPanel />
          <LoadsOnce />
        </Suspense>
      </PanelDepsContext.Provider>,
    );
    expect(screen.queryByRole('region', { name: 'Отчёт о сбросе' })).toBeNull();
    await act(async () => loaded?.());
    await settle();
    const report = screen.getByRole('region', { name: 'Отчёт о сбросе' });
    expect(report.textContent).toContain('Удалённые ключи: quor.sessions.');
    expect(window.sessionStorage.getItem(RESET_REPORT_KEY)).toBeNull();
    view.unmount();

    render(
      <PanelDepsContext.Provider value={deps}>
        <ResetPanel />
      </PanelDepsContext.Provider>,
    );
    await settle();
    expect(screen.queryByRole('region', { name: 'Отчёт о сбросе' })).toBeNull();
  });
});
