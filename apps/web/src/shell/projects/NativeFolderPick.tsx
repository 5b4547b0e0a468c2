// The one large button that opens the desktop's folder dialog.
import { useEffect, useRef } from 'react';
import { lastSegment } from './folderPaths';

export interface NativeFolderPickProps {
  path: string;
  name: string;
  busy: boolean;
  onPress: () => void;
}

export function NativeFolderPick({ path, name, busy, onPress }: NativeFolderPickProps) {
  // The button is disabled while the system dialog is open, which drops its focus; it takes it back after.
  const button = useRef<HTMLButtonElement>(null);
  const wasBusy = useRef(busy);
  useEffect(() => {
    if (wasBusy.current && !busy && button.current?.isConnected) button.current.focus();
    wasBusy.current = busy;
  }, [busy]);
  return (
    <button
      ref={button}
      type="button"
      className="project-native-pick quor-motion quor-press"
      disabled={busy}
      aria-label={busy ? 'Открываю системный диалог выбора папки' : undefined}
      onClick={onPress}
    >
      {busy ? (
        <span className="project-native-pick__title">Открываю…</span>
      ) : path ? (
        <>
          <span className="project-native-pick__title">Имя проекта: {name || lastSegment(path)}</span>
          <span className="project-native-pick__path">{path}</span>
          <span className="project-native-pick__action">Выбрать папку…</span>
        </>
      ) : (
        <>
          <span className="project-native-pick__title">Выбрать папку…</span>
          <span className="project-native-pick__path">Папка не выбрана</span>
        </>
      )}
    </button>
  );
}
