// Texts of the project switcher that depend on the project: the trigger, the rows and the removal.
import { displayFolder } from './folderPaths';

export interface SwitcherProject {
  id: string;
  name: string;
  path?: string;
}

// Removing a project deletes its tasks' transcripts from the project folder's store, so the confirmation
// says so rather than promising that every file stays.
export const REMOVE_CONFIRM_TITLE =
  'Нажмите ещё раз — проект уберётся из QuorBench, а истории его задач будут удалены из папки проекта (.quorbench/sessions); остальные файлы на диске сохранятся';

/** The removal texts of a project row in the sidebar's task tree (the switcher has its own). */
export function treeRemoveTexts(name: string): {
  label: string;
  title: string;
  confirmLabel: string;
  confirmTitle: string;
} {
  return {
    label: `Удалить проект ${name} из QuorBench`,
    title: `Убрать проект «${name}» из QuorBench (файлы на диске сохранятся)`,
    confirmLabel: `Подтвердить удаление проекта ${name} из QuorBench`,
    confirmTitle: `Нажмите ещё раз — проект «${name}» уберётся из QuorBench, а истории его задач будут удалены из папки проекта (.quorbench/sessions); остальные файлы на диске сохранятся`,
  };
}

const folderOf = (p: SwitcherProject | null) => (typeof p?.path === 'string' ? p.path.trim() : '');

export function switcherTrigger(
  shown: SwitcherProject | null,
  anyProjects: boolean,
): { name: string; folder: string; label: string; title: string } {
  if (!shown) {
    return {
      name: 'Нет проекта',
      folder: anyProjects ? 'папка не выбрана' : 'добавьте проект',
      label: 'Нет проекта. Добавить проект',
      title: 'Нет проекта',
    };
  }
  const folder = folderOf(shown);
  return {
    name: shown.name,
    folder: folder ? displayFolder(folder) : 'папка не выбрана',
    label: `Проект: ${shown.name}. Сменить проект`,
    title: folder ? `${shown.name} — ${folder}` : shown.name,
  };
}

export function rowFolderText(project: SwitcherProject, domainIcon: string | null): string {
  const folder = folderOf(project);
  if (folder) return displayFolder(folder);
  return domainIcon ? `${domainIcon} без папки` : 'без папки';
}
