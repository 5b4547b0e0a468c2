// The data reset beside a live local run: the real hub, run engine and settings panel over one store.
import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { TRANSCRIPTS_KEY } from '../../../sessions/dataStore';
import { fakeModel, idle, mount, ready, send } from '../../app-state/testing/runHub';
import SettingsPanel from '../SettingsPanel';
import { freshStore } from '../testing/mountPanel';

beforeEach(() => localStorage.clear());

describe('a data reset while a run streams', () => {
  it('lets no later save write the transcripts back: not the run, its end, nor the unload of the reload', async () => {
    const store = freshStore();
    const reload = vi.fn();
    const model = fakeModel([{ text: ['Смотрю'], hang: true, afterStop: ' и ещё' }, { text: ['Дальше'] }]);
    const { hub } = mount(
      model,
      store,
      {},
      undefined,
      <SettingsPanel initialSection="data" deps={{ store, uuid: () => 'u1', reload }} />,
    );
    await ready(hub);
    act(() => hub().selectWorkspace(hub().createWorkspace('Проект', 'code').id));
    expect(await send(hub, 'Разбери проект')).toBe(true);
    await waitFor(() => expect(hub().streaming).toBe(true));

    fireEvent.click(await screen.findByRole('button', { name: 'Сбросить локальные данные' }));
    fireEvent.click(screen.getByRole('checkbox', { name: /Понимаю, что данные будут удалены/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Удалить локальные данные' }));
    await waitFor(() => expect(reload).toHaveBeenCalledOnce());
    expect(localStorage.getItem(TRANSCRIPTS_KEY)).toBeNull();

    // The run goes on until the reload takes the page: it streams, ends, and the page unloads.
    act(() => hub().stopStreaming());
    await idle(hub);
    expect(await send(hub, 'И ещё')).toBe(true);
    await idle(hub);
    act(() => {
      window.dispatchEvent(new Event('pagehide'));
    });
    expect(hub().trajectory.length).toBeGreaterThan(0);
    expect(localStorage.getItem(TRANSCRIPTS_KEY)).toBeNull();
  });
});
