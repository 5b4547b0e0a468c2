// The account bar at the foot of the rail, where the account menu plugs in. Until then it shows who is
// working and opens the settings and the devices.
import { IconButton } from '@quor/ui';
import { FrameIcon } from './frameIcons';
import type { FrameUser } from './frameHub';
import { projectInitials } from './projectRules';

export interface AccountBarProps {
  user: FrameUser | null;
  compact?: boolean;
  onOpenSettings: () => void;
  onOpenDevices: () => void;
}

export function AccountBar({ user, compact = false, onOpenSettings, onOpenDevices }: AccountBarProps) {
  const name = user?.name?.trim() || (user ? user.email : 'Гость');
  if (compact) {
    return (
      <div className="rail-account rail-account--compact" title={name}>
        <span className="rail-avatar rail-avatar--user" aria-label={`Аккаунт: ${name}`} role="img">
          {user ? projectInitials(name) : 'Г'}
        </span>
      </div>
    );
  }
  return (
    <div className="rail-account">
      <span className="rail-avatar rail-avatar--user" aria-hidden="true">
        {user ? projectInitials(name) : 'Г'}
      </span>
      <span className="rail-account__name">
        <span className="rail-account__title">{name}</span>
        <span className="rail-account__sub">{user ? 'Аккаунт' : 'Без входа'}</span>
      </span>
      <IconButton title="Устройства" onClick={onOpenDevices}>
        <FrameIcon name="devices" />
      </IconButton>
      <IconButton title="Настройки" onClick={onOpenSettings}>
        <FrameIcon name="settings" />
      </IconButton>
    </div>
  );
}
