// The page background. A still CSS wash for now; the animated WebGL haze replaces this module.
import type { HazeAccent, HazeMode } from './HazeHost';

export default function QuorHaze({ enabled, accent, mode }: { enabled: boolean; accent: HazeAccent; mode: HazeMode }) {
  if (!enabled) return null;
  return <div className="quor-haze" data-accent={accent} data-mode={mode} aria-hidden="true" />;
}
