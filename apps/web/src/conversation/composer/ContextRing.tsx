// How full the model's context was at the last request, as a small ring beside the send button.
import { COMPACTION_DUE_RATIO } from '../../engine/run/context';

export interface ContextMeterValue {
  projectedTokens: number;
  contextWindow: number | null;
  occupancy: number | null;
}

const RADIUS = 6;
const AUTO_PERCENT = Math.round(COMPACTION_DUE_RATIO * 100);

/** "1,2M", "34K", "512"; "—" for a negative or invalid count. */
export function formatTokenCount(value: unknown): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) return '—';
  if (value >= 1_000_000) return `${(Math.round(value / 100_000) / 10).toFixed(1).replace('.', ',')}M`;
  if (value >= 1000) return `${Math.round(value / 1000)}K`;
  return String(Math.round(value));
}

export function ContextRing({ meter, compacting = false }: { meter: ContextMeterValue | null; compacting?: boolean }) {
  const compactText = `Сжатие контекста… · автосжатие при ${AUTO_PERCENT}%`;
  if (!meter) {
    if (!compacting) return null;
    return (
      <span className="context-ring" data-level="compacting" title={compactText}>
        …
      </span>
    );
  }
  const tokens = formatTokenCount(meter.projectedTokens);
  const known =
    typeof meter.contextWindow === 'number' &&
    meter.contextWindow > 0 &&
    typeof meter.occupancy === 'number' &&
    Number.isFinite(meter.occupancy);
  if (!known) {
    return (
      <span
        className="context-ring"
        data-level="unknown"
        title={compacting ? compactText : `Последний запрос: ≈${tokens} токенов. Окно контекста модели неизвестно.`}
        aria-label={compacting ? compactText : `Контекст: примерно ${tokens} токенов, окно модели неизвестно`}
      >
        {tokens}
      </span>
    );
  }
  const occupancy = meter.occupancy!;
  const pct = Math.round(occupancy * 100);
  const level = occupancy > 1 ? 'over' : occupancy >= COMPACTION_DUE_RATIO ? 'high' : 'ok';
  const circumference = 2 * Math.PI * RADIUS;
  const title = compacting
    ? compactText
    : `Контекст занят на ${pct}%: ≈${tokens} из ${formatTokenCount(meter.contextWindow)} токенов · автосжатие при ${AUTO_PERCENT}%`;
  return (
    <span className="context-ring" data-level={level} title={title} aria-label={title}>
      <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
        <circle cx="8" cy="8" r={RADIUS} fill="none" stroke="currentColor" strokeOpacity="0.25" strokeWidth="2" />
        <circle
          cx="8"
          cy="8"
          r={RADIUS}
          fill="none"
          stroke="currentColor"
          strokeWidth="2"
          strokeDasharray={`${circumference * Math.min(1, occupancy)} ${circumference}`}
          transform="rotate(-90 8 8)"
        />
      </svg>
      <span>{`${pct}%`}</span>
    </span>
  );
}
