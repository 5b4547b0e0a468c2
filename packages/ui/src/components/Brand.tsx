// The product mark on a 512-unit grid: three nested chevrons and a slanted blade.
const STROKES = ['M216 132 L92 256 L216 380', 'M264 180 L188 256 L264 332', 'M312 224 L280 256 L312 288'];
const BLADE = 'M384 104 H436 L356 408 H304 Z';

export function BrandMark({ size = 22, label = 'QuorBench' }: { size?: number; label?: string }) {
  return (
    <svg className="quor-brand-mark" width={size} height={size} viewBox="0 0 512 512" role="img" aria-label={label}>
      <g fill="none" stroke="var(--accent-hi)" strokeWidth={24} strokeLinecap="round" strokeLinejoin="round">
        {STROKES.map((d) => (
          <path key={d} d={d} />
        ))}
      </g>
      <path d={BLADE} fill="var(--ink-0)" />
    </svg>
  );
}

export function GateLogo({ size = 22, wordmark = true }: { size?: number; wordmark?: boolean }) {
  return (
    <span className="quor-gate-logo">
      <BrandMark size={size} label="Plenara" />
      {wordmark ? <span className="quor-gate-logo__wordmark">Plenara</span> : null}
    </span>
  );
}
