// Stands in for the session search overlay; like the real one it is a modal of the shell.
import { Dialog, EmptyState, Icon } from '@quor/ui';

export default function SessionSearch({ open, onClose }: { open: boolean; onClose: () => void }) {
  return (
    <Dialog open={open} onClose={onClose} title="Поиск по задачам" width={560}>
      <EmptyState icon={<Icon name="search" size={26} />} title="Поиск по задачам" description="Полнотекстовый поиск по сохранённым сессиям." />
    </Dialog>
  );
}
