import { afterEach, describe, expect, it } from 'vitest';
import { acquireOriginSlot, ORIGIN_SLOT_CAPACITY } from '../limiter';
import { installShell, removeShell } from '../testing/hostShell';
import { vendorStreamSlot } from './vendor';

afterEach(removeShell);

describe('vendorStreamSlot', () => {
  it('in a plain browser waits for a slot of the API origin; inside the shell never', async () => {
    const base = 'http://127.0.0.1:7401';
    const held = await Promise.all(
      Array.from({ length: ORIGIN_SLOT_CAPACITY }, () => acquireOriginSlot(`${base}/v1/models`)),
    );
    let admitted = false;
    const waiting = vendorStreamSlot(base)(new AbortController().signal).then((release) => {
      admitted = true;
      return release;
    });
    await Promise.resolve();
    expect(admitted).toBe(false);
    installShell(async () => null);
    const release = await vendorStreamSlot(base)(new AbortController().signal);
    release();
    held[0]!();
    (await waiting)();
    expect(admitted).toBe(true);
    held.slice(1).forEach((r) => r());
  });
});
