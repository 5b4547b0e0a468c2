import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  RENDER_PROFILE_KEY,
  applyRenderProfile,
  downgradeRenderProfile,
  getRenderProfile,
  isWeakRenderer,
  isWebKitGtkUserAgent,
  probeWebglRenderer,
  resetRenderProfile,
} from './renderProfile';

const UA = {
  webkitGtk: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15',
  chromeLinux: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36',
  safariMac:
    'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Safari/605.1.15',
  androidWebView:
    'Mozilla/5.0 (Linux; Android 14; wv) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 Mobile Safari/537.36',
  electron: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Electron/30.0 Safari/537.36',
  firefox: 'Mozilla/5.0 (X11; Linux x86_64; rv:126.0) Gecko/20100101 Firefox/126.0',
};

describe('isWebKitGtkUserAgent', () => {
  it.each<[keyof typeof UA, boolean]>([
    ['webkitGtk', true],
    ['chromeLinux', false],
    ['safariMac', false],
    ['androidWebView', false],
    ['electron', false],
    ['firefox', false],
  ])('%s → %s', (name, expected) => {
    expect(isWebKitGtkUserAgent(UA[name])).toBe(expected);
  });
});

describe('isWeakRenderer', () => {
  it.each<[string, boolean]>([
    ['ANGLE (Intel, Intel(R) UHD Graphics 620 (0x00005917) Direct3D11 vs_5_0 ps_5_0)', true],
    ['Mesa Intel(R) HD Graphics 530 (SKL GT2)', true],
    ['Mesa Intel(R) Iris(R) Xe Graphics (TGL GT2)', false],
    ['Mesa Intel(R) Arc(tm) A770 Graphics (DG2)', false],
    ['llvmpipe (LLVM 15.0.6, 256 bits)', true],
    ['Google SwiftShader', true],
    ['Microsoft Basic Render Driver', true],
    ['NVIDIA GeForce RTX 3060/PCIe/SSE2', false],
  ])('%s → %s', (renderer, expected) => {
    expect(isWeakRenderer(renderer)).toBe(expected);
  });
});

function fakeGl({ unmasked, renderer }: { unmasked?: unknown; renderer?: unknown }) {
  const lose = vi.fn();
  const gl = {
    RENDERER: 0x1f01,
    getExtension: (name: string) => {
      if (name === 'WEBGL_debug_renderer_info')
        return unmasked === undefined ? null : { UNMASKED_RENDERER_WEBGL: 0x9246 };
      if (name === 'WEBGL_lose_context') return { loseContext: lose };
      return null;
    },
    getParameter: (p: number) => (p === 0x9246 ? unmasked : renderer),
  };
  return { gl, lose };
}

function stubCanvas(factory: (kind: string) => unknown) {
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(((kind: string) => factory(kind)) as never);
}

describe('probeWebglRenderer', () => {
  it('prefers the unmasked name and gives the context up at once', () => {
    const { gl, lose } = fakeGl({ unmasked: 'llvmpipe', renderer: 'WebKit WebGL' });
    stubCanvas((kind) => (kind === 'webgl2' ? gl : null));
    expect(probeWebglRenderer()).toBe('llvmpipe');
    expect(lose).toHaveBeenCalledOnce();
  });

  it('falls back to webgl and to the plain renderer when the unmasked name is empty', () => {
    const { gl } = fakeGl({ unmasked: '', renderer: 'Mesa Intel(R) UHD Graphics 630' });
    stubCanvas((kind) => (kind === 'webgl' ? gl : null));
    expect(probeWebglRenderer()).toBe('Mesa Intel(R) UHD Graphics 630');
  });

  it('a throwing canvas means no renderer text, not an error', () => {
    stubCanvas(() => {
      throw new Error('GPU process crashed');
    });
    expect(probeWebglRenderer()).toBeNull();
  });
});

describe('render profile resolution', () => {
  const html = document.documentElement;
  const setUa = (ua: string) => vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(ua);
  beforeEach(() => {
    resetRenderProfile();
    localStorage.clear();
    html.removeAttribute('data-render');
  });
  afterEach(() => {
    resetRenderProfile();
    html.removeAttribute('data-render');
  });

  it.each<[string, { override?: string; attribute?: string; ua?: string; renderer?: string }, 'lite' | 'full']>([
    [
      'the override "full" beats the start page mark and the host webview',
      { override: 'full', attribute: 'lite', ua: UA.webkitGtk },
      'full',
    ],
    ['the override "lite" in any browser', { override: 'lite', ua: UA.chromeLinux }, 'lite'],
    ['an unknown override is automatic', { override: 'fast', ua: UA.chromeLinux }, 'full'],
    ['the start page mark is adopted', { attribute: 'lite', ua: UA.chromeLinux }, 'lite'],
    ['the host webview', { ua: UA.webkitGtk }, 'lite'],
    ['software rendering elsewhere', { ua: UA.chromeLinux, renderer: 'Google SwiftShader' }, 'lite'],
    ['a capable GPU', { ua: UA.chromeLinux, renderer: 'NVIDIA GeForce RTX 3060' }, 'full'],
    ['no WebGL at all', { ua: UA.chromeLinux }, 'full'],
  ])('%s', (_name, { override, attribute, ua, renderer }, expected) => {
    if (override) localStorage.setItem(RENDER_PROFILE_KEY, override);
    if (attribute) html.setAttribute('data-render', attribute);
    if (ua) setUa(ua);
    if (renderer) stubCanvas(() => fakeGl({ unmasked: renderer }).gl);
    expect(applyRenderProfile()).toBe(expected);
    expect(html.getAttribute('data-render')).toBe(expected);
  });

  it('is resolved once and cached until reset', () => {
    setUa(UA.chromeLinux);
    expect(getRenderProfile()).toBe('full');
    localStorage.setItem(RENDER_PROFILE_KEY, 'lite');
    expect(getRenderProfile()).toBe('full');
    resetRenderProfile();
    expect(getRenderProfile()).toBe('lite');
  });

  it('a downgrade sets lite and logs the reason; with the override "full" it changes nothing', () => {
    setUa(UA.chromeLinux);
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    applyRenderProfile();
    expect(downgradeRenderProfile('frame-health')).toBe(true);
    expect(getRenderProfile()).toBe('lite');
    expect(html.getAttribute('data-render')).toBe('lite');
    expect(info).toHaveBeenCalledWith('[render-profile] downgrade → lite (frame-health)');

    resetRenderProfile();
    localStorage.setItem(RENDER_PROFILE_KEY, 'full');
    applyRenderProfile();
    expect(downgradeRenderProfile('frame-health')).toBe(false);
    expect(html.getAttribute('data-render')).toBe('full');
    expect(getRenderProfile()).toBe('full');
  });

  it('storage that throws counts as no override', () => {
    setUa(UA.chromeLinux);
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('SecurityError');
    });
    expect(getRenderProfile()).toBe('full');
  });
});
