// The WebGL side of the haze: context and renderer checks, the two programs, the trail buffers, the paced
// frame loop and the window listeners that feed it. Anything unusual ends in "no renderer", never a throw.
import { isWeakRenderer } from '../renderProfile';
import {
  FramePacer,
  RESIZE_SETTLE_MS,
  addTap,
  advanceHazeSim,
  canvasSize,
  createHazeSim,
  maxScale,
  type HazeMode,
} from './hazeMath';
import { COPY_FRAGMENT, HAZE_FRAGMENT, QUAD_VERTEX } from './hazeShaders';

export interface HazeParams {
  mode: HazeMode;
  mono: boolean;
}

export interface HazeRendererHooks {
  /** The context was lost: the owner drops this renderer and waits for the canvas to report it restored. */
  onLost: () => void;
}

export interface HazeRenderer {
  destroy(): void;
  /** Read by tests and diagnostics: the canvas size and the pacer's state. */
  readonly pacer: FramePacer;
}

const CONTEXT_OPTIONS: WebGLContextAttributes = {
  alpha: true,
  premultipliedAlpha: true,
  antialias: false,
  depth: false,
  stencil: false,
  powerPreference: 'low-power',
  failIfMajorPerformanceCaveat: true,
};

export function rendererName(gl: WebGLRenderingContext): string {
  try {
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    const unmasked: unknown = info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : null;
    if (typeof unmasked === 'string' && unmasked) return unmasked;
    const plain: unknown = gl.getParameter(gl.RENDERER);
    return typeof plain === 'string' ? plain : '';
  } catch {
    return '';
  }
}

function compile(gl: WebGLRenderingContext, type: number, source: string): WebGLShader | null {
  const shader = gl.createShader(type);
  if (!shader) return null;
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) {
    gl.deleteShader(shader);
    return null;
  }
  return shader;
}

function link(gl: WebGLRenderingContext, vertex: WebGLShader, fragmentSource: string): WebGLProgram | null {
  const fragment = compile(gl, gl.FRAGMENT_SHADER, fragmentSource);
  if (!fragment) return null;
  const program = gl.createProgram();
  if (!program) return null;
  gl.attachShader(program, vertex);
  gl.attachShader(program, fragment);
  gl.bindAttribLocation(program, 0, 'a_pos');
  gl.linkProgram(program);
  gl.deleteShader(fragment);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
    gl.deleteProgram(program);
    return null;
  }
  return program;
}

interface Trail {
  textures: [WebGLTexture, WebGLTexture];
  framebuffers: [WebGLFramebuffer, WebGLFramebuffer];
}

function finePointer(): boolean {
  try {
    return window.matchMedia('(pointer: fine)').matches;
  } catch {
    return true;
  }
}

function documentVisible(): boolean {
  return typeof document === 'undefined' || document.visibilityState !== 'hidden';
}

function windowFocused(): boolean {
  try {
    return typeof document.hasFocus !== 'function' || document.hasFocus();
  } catch {
    return true;
  }
}

export function createHazeRenderer(
  canvas: HTMLCanvasElement,
  params: () => HazeParams,
  hooks: HazeRendererHooks,
): HazeRenderer | null {
  let gl: WebGLRenderingContext | null = null;
  try {
    gl = canvas.getContext('webgl', CONTEXT_OPTIONS);
  } catch {
    gl = null;
  }
  if (!gl || gl.isContextLost()) return null;
  if (isWeakRenderer(rendererName(gl))) {
    gl.getExtension('WEBGL_lose_context')?.loseContext();
    return null;
  }

  const vertex = compile(gl, gl.VERTEX_SHADER, QUAD_VERTEX);
  const haze = vertex ? link(gl, vertex, HAZE_FRAGMENT) : null;
  const copy = vertex ? link(gl, vertex, COPY_FRAGMENT) : null;
  if (vertex) gl.deleteShader(vertex);
  const quad = gl.createBuffer();
  if (!haze || !copy || !quad) {
    if (haze) gl.deleteProgram(haze);
    if (copy) gl.deleteProgram(copy);
    if (quad) gl.deleteBuffer(quad);
    return null;
  }
  gl.bindBuffer(gl.ARRAY_BUFFER, quad);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
  gl.enableVertexAttribArray(0);
  gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
  gl.disable(gl.DEPTH_TEST);
  gl.disable(gl.BLEND);

  const u = (name: string) => gl.getUniformLocation(haze, name);
  const uni = {
    res: u('u_res'),
    time: u('u_time'),
    mouse: u('u_mouse'),
    mouseVel: u('u_mouseVel'),
    taps: u('u_taps'),
    strength: u('u_strength'),
    mono: u('u_mono'),
    prev: u('u_prev'),
    persist: u('u_persist'),
    blur: u('u_blur'),
  };
  const copyTex = gl.getUniformLocation(copy, 'u_tex');

  const fine = finePointer();
  const pacer = new FramePacer(params().mode, maxScale(fine));
  const sim = createHazeSim();
  const tapData = new Float32Array(16);
  const createdAt = performance.now();
  const clockBase = (Date.now() / 1000) % 10_000;
  let trail: Trail | null = null;
  let last = 0;
  let resetMark = true;
  let size = { width: 0, height: 0 };
  let running = false;
  let lost = false;
  let destroyed = false;
  let blurred = !windowFocused();
  let frame: number | null = null;
  let resizeTimer: ReturnType<typeof setTimeout> | null = null;

  const freeTrail = () => {
    if (!trail || !gl) return;
    for (const t of trail.textures) gl.deleteTexture(t);
    for (const f of trail.framebuffers) gl.deleteFramebuffer(f);
    trail = null;
  };

  const makeTrail = (width: number, height: number): Trail | null => {
    const g = gl;
    const textures: WebGLTexture[] = [];
    const framebuffers: WebGLFramebuffer[] = [];
    for (let i = 0; i < 2; i += 1) {
      const tex = g.createTexture();
      const fb = g.createFramebuffer();
      if (!tex || !fb) return null;
      g.bindTexture(g.TEXTURE_2D, tex);
      g.texImage2D(g.TEXTURE_2D, 0, g.RGBA, width, height, 0, g.RGBA, g.UNSIGNED_BYTE, null);
      g.texParameteri(g.TEXTURE_2D, g.TEXTURE_MIN_FILTER, g.LINEAR);
      g.texParameteri(g.TEXTURE_2D, g.TEXTURE_MAG_FILTER, g.LINEAR);
      g.texParameteri(g.TEXTURE_2D, g.TEXTURE_WRAP_S, g.CLAMP_TO_EDGE);
      g.texParameteri(g.TEXTURE_2D, g.TEXTURE_WRAP_T, g.CLAMP_TO_EDGE);
      g.bindFramebuffer(g.FRAMEBUFFER, fb);
      g.framebufferTexture2D(g.FRAMEBUFFER, g.COLOR_ATTACHMENT0, g.TEXTURE_2D, tex, 0);
      const complete = g.checkFramebufferStatus(g.FRAMEBUFFER) === g.FRAMEBUFFER_COMPLETE;
      textures.push(tex);
      framebuffers.push(fb);
      if (!complete) {
        for (const t of textures) g.deleteTexture(t);
        for (const f of framebuffers) g.deleteFramebuffer(f);
        g.bindFramebuffer(g.FRAMEBUFFER, null);
        return null;
      }
    }
    g.bindFramebuffer(g.FRAMEBUFFER, null);
    return { textures: [textures[0]!, textures[1]!], framebuffers: [framebuffers[0]!, framebuffers[1]!] };
  };

  const resize = () => {
    if (!gl || lost || destroyed) return;
    const next = canvasSize(window.innerWidth, window.innerHeight, pacer.scale, fine);
    if (next.width === size.width && next.height === size.height && trail) return;
    size = { width: next.width, height: next.height };
    canvas.width = next.width;
    canvas.height = next.height;
    gl.viewport(0, 0, next.width, next.height);
    freeTrail();
    // Without the trail buffers the haze still draws, straight to the screen.
    trail = makeTrail(next.width, next.height);
    resetMark = true;
  };

  const draw = (now: number, dt: number, reset: boolean) => {
    const g = gl;
    if (!g || lost || destroyed) return;
    const p = params();
    const frameReset = reset || resetMark;
    const uniforms = advanceHazeSim(sim, {
      dt,
      reset: frameReset,
      mode: p.mode,
      mono: p.mono,
      windowWidth: window.innerWidth,
      trail: trail !== null,
    });
    for (let i = 0; i < sim.taps.length; i += 1) {
      const tap = sim.taps[i]!;
      tapData[i * 4] = tap.x;
      tapData[i * 4 + 1] = tap.y;
      tapData[i * 4 + 2] = tap.age;
      tapData[i * 4 + 3] = tap.weight;
    }
    const target = trail ? 1 - last : -1;
    g.useProgram(haze);
    g.uniform2f(uni.res, size.width, size.height);
    g.uniform1f(uni.time, (now - createdAt) / 1000 + clockBase);
    g.uniform2f(uni.mouse, sim.pointer[0], sim.pointer[1]);
    g.uniform2f(uni.mouseVel, sim.velocity[0], sim.velocity[1]);
    g.uniform4fv(uni.taps, tapData);
    g.uniform1f(uni.strength, uniforms.strength);
    g.uniform1f(uni.mono, sim.mono);
    g.uniform1f(uni.persist, uniforms.persist);
    g.uniform1f(uni.blur, uniforms.blur);
    g.uniform1i(uni.prev, 0);
    g.activeTexture(g.TEXTURE0);
    if (trail && target >= 0) {
      g.bindTexture(g.TEXTURE_2D, trail.textures[last]!);
      g.bindFramebuffer(g.FRAMEBUFFER, trail.framebuffers[target]!);
      g.drawArrays(g.TRIANGLE_STRIP, 0, 4);
      g.bindFramebuffer(g.FRAMEBUFFER, null);
      g.useProgram(copy);
      g.uniform1i(copyTex, 0);
      g.bindTexture(g.TEXTURE_2D, trail.textures[target]!);
      g.drawArrays(g.TRIANGLE_STRIP, 0, 4);
      last = target;
    } else {
      g.bindTexture(g.TEXTURE_2D, null);
      g.drawArrays(g.TRIANGLE_STRIP, 0, 4);
    }
    resetMark = false;
  };

  const stopped = () => destroyed || lost || !documentVisible() || blurred;

  const loop = (now: number) => {
    frame = null;
    if (stopped()) {
      running = false;
      return;
    }
    pacer.setMode(params().mode);
    const decision = pacer.next(now);
    if (decision.draw) {
      if (decision.resize) resize();
      draw(now, decision.dt, decision.reset);
    }
    frame = requestAnimationFrame(loop);
  };

  const start = () => {
    if (stopped() || running) return;
    running = true;
    resetMark = true;
    const now = performance.now();
    draw(now, 0, true);
    pacer.started(now);
    frame = requestAnimationFrame(loop);
  };

  const stop = () => {
    running = false;
    if (frame !== null) cancelAnimationFrame(frame);
    frame = null;
  };

  const onPointerMove = (event: PointerEvent) => {
    if (event.pointerType && event.pointerType !== 'mouse' && event.pointerType !== 'pen') return;
    const w = window.innerWidth || 1;
    const h = window.innerHeight || 1;
    sim.target = [event.clientX / w, 1 - event.clientY / h];
  };
  const onPointerDown = (event: PointerEvent) => {
    if (sim.strength <= 0) return;
    const w = window.innerWidth || 1;
    const h = window.innerHeight || 1;
    addTap(sim, event.clientX / w, 1 - event.clientY / h);
  };
  const onResize = () => {
    if (resizeTimer !== null) clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      resizeTimer = null;
      resize();
    }, RESIZE_SETTLE_MS);
  };
  const onVisibility = () => {
    if (!documentVisible()) stop();
    else if (!blurred) start();
  };
  const onBlur = () => {
    blurred = true;
    stop();
  };
  const onFocus = () => {
    blurred = false;
    if (documentVisible()) start();
  };
  const onLost = (event: Event) => {
    // Accepting the loss lets the browser restore the context later.
    event.preventDefault();
    lost = true;
    stop();
    if (resizeTimer !== null) clearTimeout(resizeTimer);
    resizeTimer = null;
    hooks.onLost();
  };

  window.addEventListener('pointermove', onPointerMove, { passive: true });
  window.addEventListener('pointerdown', onPointerDown, { passive: true });
  window.addEventListener('resize', onResize);
  window.addEventListener('blur', onBlur);
  window.addEventListener('focus', onFocus);
  document.addEventListener('visibilitychange', onVisibility);
  canvas.addEventListener('webglcontextlost', onLost);

  resize();
  if (documentVisible() && !blurred) start();
  else draw(performance.now(), 0, true);

  return {
    pacer,
    destroy() {
      if (destroyed) return;
      destroyed = true;
      stop();
      if (resizeTimer !== null) clearTimeout(resizeTimer);
      window.removeEventListener('pointermove', onPointerMove);
      window.removeEventListener('pointerdown', onPointerDown);
      window.removeEventListener('resize', onResize);
      window.removeEventListener('blur', onBlur);
      window.removeEventListener('focus', onFocus);
      document.removeEventListener('visibilitychange', onVisibility);
      canvas.removeEventListener('webglcontextlost', onLost);
      if (!lost && gl && !gl.isContextLost()) {
        freeTrail();
        gl.deleteBuffer(quad);
        gl.deleteProgram(haze);
        gl.deleteProgram(copy);
      }
    },
  };
}
