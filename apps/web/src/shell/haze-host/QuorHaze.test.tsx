import { act, render, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installMatchMedia } from '../../../../../packages/ui/src/test/setup';
import { QuorHaze } from './QuorHaze';

const UNMASKED_RENDERER = 0x9246;
const RENDERER = 0x1f01;
const FRAMEBUFFER_COMPLETE = 0x8cd5;

/** A WebGL stand-in that accepts every call; the renderer name decides whether the haze may run. */
function fakeGl(renderer: string) {
  const calls: string[] = [];
  const loseContext = vi.fn();
  const known: Record<string, unknown> = {
    FRAMEBUFFER_COMPLETE,
    RENDERER,
    isContextLost: () => false,
    getExtension: (name: string) =>
      name === 'WEBGL_debug_renderer_info'
        ? { UNMASKED_RENDERER_WEBGL: UNMASKED_RENDERER }
        : name === 'WEBGL_lose_context'
          ? { loseContext }
          : null,
    getParameter: (p: number) => (p === UNMASKED_RENDERER || p === RENDERER ? renderer : null),
    getShaderParameter: () => true,
    getProgramParameter: () => true,
    checkFramebufferStatus: () => FRAMEBUFFER_COMPLETE,
  };
  const gl = new Proxy(known, {
    get(target, prop: string) {
      if (prop in target) return target[prop];
      if (/^[A-Z_0-9]+$/.test(prop)) return prop.length;
      return (..._args: unknown[]) => {
        calls.push(prop);
        return {};
      };
    },
  });
  return { gl, calls, loseContext };
}

function useGl(renderer: string) {
  const fake = fakeGl(renderer);
  Object.defineProperty(HTMLCanvasElement.prototype, 'getContext', {
    configurable: true,
    writable: true,
    value: () => fake.gl,
  });
  return fake;
}

afterEach(() => {
  document.documentElement.removeAttribute('data-render');
  document.documentElement.removeAttribute('data-theme');
  Object.defineProperty(HTMLCanvasElement.prototype, 'getContext', {
    configurable: true,
    writable: true,
    value: () => null,
  });
  installMatchMedia(() => false);
});

describe('QuorHaze', () => {
  it('renders nothing under the "lite" profile, not even the glows, and nothing when disabled', () => {
    document.documentElement.setAttribute('data-render', 'lite');
    const { container, rerender } = render(<QuorHaze />);
    expect(container.innerHTML).toBe('');
    document.documentElement.removeAttribute('data-render');
    rerender(<QuorHaze enabled={false} />);
    expect(container.innerHTML).toBe('');
  });

  it('a capable renderer draws: the layer is live, decorative and marked with its mode and accent', async () => {
    const fake = useGl('ANGLE (NVIDIA GeForce RTX 3060)');
    const { container } = render(<QuorHaze mode="hero" accent="mono" />);
    const layer = container.querySelector('.quor-haze')!;
    await waitFor(() => expect(layer.getAttribute('data-live')).toBe('1'));
    expect(layer.getAttribute('aria-hidden')).toBe('true');
    expect(layer.getAttribute('data-mode')).toBe('hero');
    expect(layer.getAttribute('data-accent-override')).toBe('mono');
    expect(layer.querySelector('.quor-haze-glows')).not.toBeNull();
    expect(fake.calls).toContain('drawArrays');
  });

  it('switching to the light theme destroys the renderer and keeps only the glows', async () => {
    const fake = useGl('Mesa Intel(R) Iris(R) Xe Graphics');
    const { container } = render(<QuorHaze />);
    await waitFor(() => expect(container.querySelector('[data-live="1"]')).not.toBeNull());
    await act(async () => document.documentElement.setAttribute('data-theme', 'light'));
    await waitFor(() => expect(container.querySelector('canvas')).toBeNull());
    expect(container.querySelector('.quor-haze')?.getAttribute('data-live')).toBeNull();
    expect(container.querySelector('.quor-haze-glows')).not.toBeNull();
    expect(fake.calls).toContain('deleteProgram');
  });

  it.each(['llvmpipe (LLVM 15.0.6, 256 bits)', 'Google SwiftShader', 'Intel(R) UHD Graphics 620'])(
    'a weak or software renderer (%s) gives no animation and releases its context',
    async (name) => {
      const fake = useGl(name);
      const { container } = render(<QuorHaze />);
      await waitFor(() => expect(fake.loseContext).toHaveBeenCalled());
      expect(container.querySelector('.quor-haze')?.getAttribute('data-live')).toBeNull();
      expect(fake.calls).not.toContain('drawArrays');
    },
  );

  it('reduced motion shows the static glows without a canvas', () => {
    installMatchMedia((q) => q.includes('reduce'));
    const { container } = render(<QuorHaze />);
    expect(container.querySelector('.quor-haze-glows')).not.toBeNull();
    expect(container.querySelector('canvas')).toBeNull();
  });
});
