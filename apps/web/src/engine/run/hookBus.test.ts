import { describe, expect, it, vi } from 'vitest';
import { createHookBus, observeSteps } from './hookBus';

describe('hook bus', () => {
  it('runs observers in order, swallowing failures, and chains waterfalls', async () => {
    const bus = createHookBus();
    const seen: string[] = [];
    bus.on('x', async (v: string) => void seen.push(`a${v}`));
    bus.on('x', () => {
      throw new Error('ignored');
    });
    const offC = bus.on('x', (v: string) => void seen.push(`c${v}`));
    await bus.emit('x', '1');
    offC();
    offC();
    await bus.emit('x', '2');
    expect(seen).toEqual(['a1', 'c1', 'a2']);

    expect(await bus.waterfall('w', 5)).toBeUndefined();
    bus.onWaterfall('w', (n: number, prev: unknown) => (prev === undefined ? n + 1 : -1));
    bus.onWaterfall('w', (n: number, prev: number) => prev * 10 + n);
    expect(await bus.waterfall('w', 5)).toBe(65);
    bus.onWaterfall('w', () => {
      throw new Error('boom');
    });
    await expect(bus.waterfall('w', 5)).rejects.toThrow('boom');
    expect(bus.size()).toBe(5);
    bus.clear('w');
    expect(bus.size()).toBe(2);
  });

  it('reports a failing step observer through the payload reporter', async () => {
    const bus = createHookBus();
    observeSteps(bus, () => {
      throw new Error('observer broke');
    });
    const report = vi.fn();
    await bus.emit('step:after', {}, report);
    expect(report).toHaveBeenCalledWith('observer broke');
  });
});
