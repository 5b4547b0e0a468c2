// Stands in for the companion pairing panel inside the devices drawer.
import { EmptyState, Icon } from '@quor/ui';

export default function CompanionPanel() {
  return (
    <div className="panel-standin" data-panel="companion">
      <EmptyState icon={<Icon name="plug" size={26} />} title="Телефон-пульт" description="Подключение телефона к этому компьютеру." />
    </div>
  );
}
