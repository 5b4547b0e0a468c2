// The drifting haze behind the workspace: a WebGL canvas over two static glows. It never takes focus or
// pointer events, and it does not animate under the "lite" profile, the light theme or reduced motion.
import { useCallback, useEffect, useRef, useState } from 'react';
import { installStyle, useReducedMotion } from '@quor/ui';
import { createHazeRenderer, type HazeParams } from './hazeRenderer';
import type { HazeMode } from './hazeMath';

export type HazeAccent = 'teal' | 'mono';

installStyle(
  'QuorHaze:STYLES',
  `@layer legacy {
  .quor-haze.quor-haze {
    position: fixed; inset: 0; z-index: 0; pointer-events: none; contain: strict; transform: translateZ(0);
    background: none; opacity: 1;
  }
  .quor-haze-glows, .quor-haze-canvas { position: absolute; inset: 0; width: 100%; height: 100%; }
  .quor-haze-glows {
    background:
      radial-gradient(48% 36% at 26% 0%, rgba(41, 204, 184, 0.12), transparent 70%),
      radial-gradient(42% 32% at 90% 0%, rgba(51, 115, 235, 0.09), transparent 70%);
    transition: opacity var(--duration-settle) var(--ease-out);
  }
  html[data-accent="mono"] .quor-haze-glows, .quor-haze[data-accent-override="mono"] .quor-haze-glows {
    background:
      radial-gradient(48% 36% at 26% 0%, rgba(160, 166, 176, 0.08), transparent 70%),
      radial-gradient(42% 32% at 90% 0%, rgba(120, 128, 140, 0.06), transparent 70%);
  }
  .quor-haze[data-live="1"] .quor-haze-glows { opacity: 0.52; }
  html[data-theme="light"] .quor-haze-glows { opacity: 0; }
  .quor-haze-canvas { display: block; opacity: 0; transition: opacity var(--duration-settle) var(--ease-out); }
  .quor-haze[data-live="1"] .quor-haze-canvas { opacity: 1; }
  @media (prefers-reduced-motion: reduce) { .quor-haze-glows, .quor-haze-canvas { transition: none; } }
}`,
);

interface DocumentLook {
  lite: boolean;
  light: boolean;
  mono: boolean;
}

function readLook(): DocumentLook {
  if (typeof document === 'undefined') return { lite: false, light: false, mono: false };
  const root = document.documentElement;
  return {
    lite: root.getAttribute('data-render') === 'lite',
    light: root.getAttribute('data-theme') === 'light',
    mono: root.getAttribute('data-accent') === 'mono',
  };
}

function useDocumentLook(): DocumentLook {
  const [look, setLook] = useState(readLook);
  useEffect(() => {
    if (typeof MutationObserver === 'undefined') return undefined;
    const update = () =>
      setLook((was) => {
        const now = readLook();
        return now.lite === was.lite && now.light === was.light && now.mono === was.mono ? was : now;
      });
    const observer = new MutationObserver(update);
    observer.observe(document.documentElement, {
      attributes: true,
      attributeFilter: ['data-render', 'data-theme', 'data-accent'],
    });
    update();
    return () => observer.disconnect();
  }, []);
  return look;
}

export interface QuorHazeProps {
  enabled?: boolean;
  mode?: HazeMode;
  accent?: HazeAccent;
}

export function QuorHaze({ enabled = true, mode = 'active', accent }: QuorHazeProps) {
  const look = useDocumentLook();
  const reduced = useReducedMotion();
  const [canvas, setCanvas] = useState<HTMLCanvasElement | null>(null);
  const [live, setLive] = useState(false);
  const [generation, setGeneration] = useState(0);
  const params = useRef<HazeParams>({ mode, mono: false });
  params.current = { mode, mono: accent === 'mono' || look.mono };

  const animate = enabled && !look.lite && !look.light && !reduced;
  const canvasRef = useCallback((el: HTMLCanvasElement | null) => setCanvas(el), []);

  useEffect(() => {
    if (!animate || !canvas) {
      setLive(false);
      return undefined;
    }
    let renderer = createHazeRenderer(canvas, () => params.current, {
      onLost: () => {
        renderer?.destroy();
        renderer = null;
        setLive(false);
      },
    });
    setLive(renderer !== null);
    // A restored context gets a new renderer.
    const onRestored = () => setGeneration((g) => g + 1);
    canvas.addEventListener('webglcontextrestored', onRestored);
    return () => {
      canvas.removeEventListener('webglcontextrestored', onRestored);
      renderer?.destroy();
      renderer = null;
    };
  }, [animate, canvas, generation]);

  if (!enabled || look.lite) return null;
  return (
    <div
      className="quor-haze"
      data-mode={mode}
      data-accent-override={accent}
      data-live={live && animate ? '1' : undefined}
      aria-hidden="true"
    >
      <div className="quor-haze-glows" />
      {animate ? <canvas ref={canvasRef} className="quor-haze-canvas" /> : null}
    </div>
  );
}

export default QuorHaze;
