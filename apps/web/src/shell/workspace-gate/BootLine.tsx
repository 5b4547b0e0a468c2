import { Skeleton } from '@quor/ui';

export function BootLine() {
  return (
    <div className="boot" role="status" aria-busy="true">
      <img src="/plenara-logo.svg" width={28} height={28} alt="" />
      <span>QuorBench — загрузка рабочего пространства…</span>
      <span className="boot__bar">
        <Skeleton width={64} height={8} />
      </span>
    </div>
  );
}
