// Titles and labels of the rail's entries that depend on the destination project and the shortcuts.
import type { FrameProject, NewTaskTarget } from './projectRules';

export function destinationProject(target: NewTaskTarget, projects: readonly FrameProject[]): FrameProject | null {
  if (target.kind === 'no-workspace') return null;
  return projects.find((p) => p.id === target.workspaceId) ?? null;
}

export function destinationLabel(project: FrameProject | null): string {
  const name = project?.name.trim() ?? '';
  return name ? `＋ Новая задача · ${name}` : '＋ Новая задача';
}

export function primaryNewTaskText(project: FrameProject | null): { title: string; label: string } {
  if (!project) return { title: 'Нет проекта — сначала создайте проект', label: '＋ Новая задача' };
  const dest = destinationLabel(project);
  return {
    title: `${dest}: задача будет создана в этом проекте`,
    label: `${dest}: создать задачу в проекте ${project.name}`,
  };
}

export function collapsedNewTaskText(project: FrameProject | null): string {
  const name = project?.name.trim() ?? '';
  return name ? `＋ Новая задача · ${name}` : 'Новая задача · нет проекта';
}

/** "Base (shortcut)" when the shortcut has a label on this platform, else the base alone. */
export function withShortcut(base: string, label: string | null): string {
  return label ? `${base} (${label})` : base;
}
