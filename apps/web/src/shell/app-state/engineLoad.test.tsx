// The hub without its run engine handed over up front: the engine's chunk loads as the page has it, late.
import { act } from '@testing-library/react';
import { beforeEach, expect, it, vi } from 'vitest';
// Loaded with the file, so the page's own late import of the chunk finds it at once.
import './engineParts';
import { fakeModel, idle, mount, ready, rows } from './testing/runHub';

// The hub's test mount hands the engine over at once; here it is not.
vi.mock('./testing/engineParts', () => ({}));

// The engine's chunk is asked for a frame after it is wanted; holding the frames holds it back.
const frames: FrameRequestCallback[] = [];
const releaseFrames = () => frames.splice(0).forEach((callback) => callback(performance.now()));

beforeEach(() => localStorage.clear());

it('a prompt sent before the run engine has arrived is sent once it has, and the run answers it', async () => {
  const model = fakeModel([{ text: ['Готово.'] }]);
  vi.spyOn(globalThis, 'requestAnimationFrame').mockImplementation((callback) => frames.push(callback));
  const { hub } = mount(model);
  await ready(hub);
  let sent!: Promise<boolean>;
  act(() => {
    sent = hub().sendMessage('Собери проект');
  });
  // Wanted, not yet there: nothing reached the model.
  await new Promise((resolve) => setTimeout(resolve, 50));
  expect(frames.length).toBeGreaterThan(0);
  expect(model.requests).toHaveLength(0);

  vi.mocked(globalThis.requestAnimationFrame).mockRestore();
  act(releaseFrames);
  // Awaited outside act: the controller is made by the render the engine's arrival brings.
  // As patient as the other waits here: the render and the run can take seconds when every core is busy.
  await vi.waitFor(() => expect(model.requests.length).toBeGreaterThan(0), { timeout: 5000 });
  expect(await sent).toBe(true);
  await idle(hub);
  expect(rows(hub)).toEqual([
    ['message', 'user', 'Собери проект'],
    ['message', 'assistant', 'Готово.'],
  ]);
});
