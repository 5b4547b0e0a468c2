// The problem report opened from the render-error screen. For now it shows what the report will carry;
// sending belongs to the report service.
import { Dialog } from '@quor/ui';

export interface ReportSeed {
  name: string;
  message: string;
  stack: string;
  context: string;
}

export default function ReportDialog({ open, onClose, seed }: { open: boolean; onClose: () => void; seed: ReportSeed }) {
  return (
    <Dialog open={open} onClose={onClose} title="Сообщить о проблеме" layer="nested" backgroundInertSelector=".quor-error-screen">
      <p className="quor-report__context">{seed.context}</p>
      <pre className="quor-report__details">{`${seed.name}: ${seed.message}`}</pre>
    </Dialog>
  );
}
