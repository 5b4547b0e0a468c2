// The render profile: "lite" switches off the costly looks (blur, endless animations, the haze) on weak
// or software-rendered machines. The start page's inline probe mirrors this decision before first paint.
import { readStorage } from './services/storage';

export type RenderProfile = 'lite' | 'full';

export const RENDER_PROFILE_KEY = 'quor.render-profile';

const HOST_ENGINE = /AppleWebKit\//;
const OTHER_ENGINES = /(Chrome|Chromium|CriOS|Edg|OPR|Electron)\//;
const DESKTOP_LINUX = /(X11|Linux)/;
const SOFTWARE_RENDERER = /swiftshader|llvmpipe|softpipe|software|basic render/i;
const WEAK_INTEGRATED = /Intel\(R\) (HD|UHD) Graphics/i;

let cached: RenderProfile | null = null;

export function readRenderOverride(): RenderProfile | null {
  const value = readStorage(RENDER_PROFILE_KEY);
  return value === 'lite' || value === 'full' ? value : null;
}

/** WebKitGTK on a Linux desktop: the host's own webview. */
export function isWebKitGtkUserAgent(userAgent: string): boolean {
  return (
    HOST_ENGINE.test(userAgent) &&
    !OTHER_ENGINES.test(userAgent) &&
    !userAgent.includes('Android') &&
    DESKTOP_LINUX.test(userAgent)
  );
}

/** Software rendering, or the weak Intel HD/UHD integrated parts (Iris and Arc are fine). */
export function isWeakRenderer(renderer: string): boolean {
  return SOFTWARE_RENDERER.test(renderer) || WEAK_INTEGRATED.test(renderer);
}

/** The WebGL renderer's name from a 1×1 context that is given up at once; null on any failure. */
export function probeWebglRenderer(): string | null {
  try {
    const canvas = document.createElement('canvas');
    canvas.width = 1;
    canvas.height = 1;
    const gl = canvas.getContext('webgl2') ?? canvas.getContext('webgl');
    if (!gl) return null;
    let renderer = '';
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    if (info) {
      const unmasked: unknown = gl.getParameter(info.UNMASKED_RENDERER_WEBGL);
      if (typeof unmasked === 'string' && unmasked) renderer = unmasked;
    }
    if (!renderer) {
      const plain: unknown = gl.getParameter(gl.RENDERER);
      if (typeof plain === 'string') renderer = plain;
    }
    gl.getExtension('WEBGL_lose_context')?.loseContext();
    return renderer || null;
  } catch {
    return null;
  }
}

function resolveRenderProfile(): RenderProfile {
  if (typeof navigator === 'undefined') return 'full';
  const override = readRenderOverride();
  if (override) return override;
  try {
    const mark = document.documentElement.getAttribute('data-render');
    if (mark === 'lite' || mark === 'full') return mark;
  } catch {
    /* no document: fall through */
  }
  if (isWebKitGtkUserAgent(navigator.userAgent ?? '')) return 'lite';
  const renderer = probeWebglRenderer();
  return renderer && isWeakRenderer(renderer) ? 'lite' : 'full';
}

export function getRenderProfile(): RenderProfile {
  cached ??= resolveRenderProfile();
  return cached;
}

export function applyRenderProfile(element?: Element): RenderProfile {
  const profile = getRenderProfile();
  try {
    (element ?? document.documentElement).setAttribute('data-render', profile);
  } catch {
    /* no document */
  }
  return profile;
}

export function isLiteProfile(): boolean {
  return getRenderProfile() === 'lite';
}

export function resetRenderProfile(): void {
  cached = null;
}

/** Lowers the profile to "lite" unless the user pinned "full". */
export function downgradeRenderProfile(reason: string): boolean {
  if (readRenderOverride() === 'full') return false;
  cached = 'lite';
  try {
    document.documentElement.setAttribute('data-render', 'lite');
  } catch {
    /* ignored: the cached profile still says lite */
  }
  console.info(`[render-profile] downgrade → lite (${reason})`);
  return true;
}
