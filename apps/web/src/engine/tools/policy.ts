// Who decides about a risky tool call: the owner's permission presets, the approval kinds, the automatic
// approval in full access, and the per-project memory of shell commands the owner allowed "always".
import { readStorage, writeStorage } from '../../shell/services/storage';
import {
  ACCESS_MODE_LABELS,
  accessModeRank,
  isAccessMode,
  needsProfileApproval,
  type AccessMode,
  type ToolProfile,
} from './catalog';
import { isFilledText, trimmedTextOf } from '../../values';

export type ApprovalPolicy = 'ask' | 'never';
export type ApprovalKind = 'profile' | 'write' | 'shell';

export interface PermissionSetting {
  accessMode: AccessMode;
  approvalPolicy: ApprovalPolicy;
}

export type PermissionPresetId = 'read-only' | 'workspace-write' | 'full-access-ask' | 'danger-full-access';

export interface PermissionPreset extends PermissionSetting {
  id: PermissionPresetId;
  label: string;
  description: string;
}

export const DEFAULT_PERMISSION_PRESET_KEY = 'default_permission_preset';

export const PERMISSION_PRESETS: readonly PermissionPreset[] = Object.freeze([
  {
    id: 'read-only',
    label: 'Только чтение',
    description:
      'Чтение и анализ разрешённого контекста. Запись файлов и выполнение команд запрещены самим режимом, поэтому отдельных подтверждений не требуется.',
    accessMode: 'read_only',
    approvalPolicy: 'never',
  },
  {
    id: 'workspace-write',
    label: 'Рабочий проект',
    description:
      'Правки внутри рабочего проекта и разрешённые команды. Каждую запись и каждую разрешённую команду по-прежнему подтверждает отдельный механизм согласований.',
    accessMode: 'workspace_write',
    approvalPolicy: 'never',
  },
  {
    id: 'full-access-ask',
    label: 'Полный + запрос',
    description:
      'Доступ за пределы проекта, но каждая запись файла и каждая команда спрашивает подтверждение — это тот же переключатель «Спрашивать подтверждение даже в Full Access».',
    accessMode: 'full_access',
    approvalPolicy: 'ask',
  },
  {
    id: 'danger-full-access',
    label: 'Полный доступ',
    description:
      'Доступ за пределы workspace и произвольные команды. Дальше агент действует без отдельных подтверждений: выбор этого пресета и есть согласие.',
    accessMode: 'full_access',
    approvalPolicy: 'never',
  },
]);

export function settingsToPermission(settings: {
  access_mode?: unknown;
  confirm_even_in_full_access?: unknown;
}): PermissionSetting {
  return {
    accessMode: isAccessMode(settings.access_mode) ? settings.access_mode : 'read_only',
    approvalPolicy: settings.confirm_even_in_full_access === true ? 'ask' : 'never',
  };
}

export function presetIdFor(permission: PermissionSetting): PermissionPresetId | 'custom' {
  const match = PERMISSION_PRESETS.find(
    (p) => p.accessMode === permission.accessMode && p.approvalPolicy === permission.approvalPolicy,
  );
  return match ? match.id : 'custom';
}

function presetById(id: string): PermissionPreset | undefined {
  return PERMISSION_PRESETS.find((p) => p.id === id);
}

export function isSelectablePreset(id: string): id is PermissionPresetId {
  return presetById(id) !== undefined;
}

export type PresetAvailability = { available: true } | { available: false; reason: string };

export function presetAvailability(preset: PermissionPreset, ceiling?: AccessMode | null): PresetAvailability {
  if (!ceiling || accessModeRank(preset.accessMode) <= accessModeRank(ceiling)) return { available: true };
  return {
    available: false,
    reason: `Серверный лимит доступа ($QUOR_MAX_ACCESS_MODE) разрешает не выше «${ACCESS_MODE_LABELS[ceiling]}», а пресет «${preset.label}» требует «${ACCESS_MODE_LABELS[preset.accessMode]}»: применить его нельзя.`,
  };
}

export type AppliedPreset = { ok: true; permission: PermissionSetting } | { ok: false; reason: string };

export function applyPreset(
  preset: PermissionPreset,
  current: PermissionSetting,
  ceiling?: AccessMode | null,
): AppliedPreset {
  const availability = presetAvailability(preset, ceiling);
  if (!availability.available) return { ok: false, reason: availability.reason };
  if (current.accessMode === preset.accessMode && current.approvalPolicy === preset.approvalPolicy) {
    return { ok: true, permission: current };
  }
  return { ok: true, permission: { accessMode: preset.accessMode, approvalPolicy: preset.approvalPolicy } };
}

export interface PresetSettingsPatch {
  access_mode?: AccessMode;
  confirm_even_in_full_access?: boolean;
  default_permission_preset?: PermissionPresetId;
}

/** The settings fields a preset writes; throws for an id that is not one of the four presets. */
export function presetSettingsPatch(presetId: string, current: PermissionSetting): PresetSettingsPatch {
  const preset = presetById(presetId);
  if (!preset)
    throw new Error(`permission preset "${presetId}" cannot be persisted: only a real table preset is selectable`);
  const patch: PresetSettingsPatch = {};
  if (current.accessMode === preset.accessMode && current.approvalPolicy === preset.approvalPolicy) return patch;
  if (current.accessMode !== preset.accessMode) patch.access_mode = preset.accessMode;
  if (current.approvalPolicy !== preset.approvalPolicy)
    patch.confirm_even_in_full_access = preset.approvalPolicy === 'ask';
  patch.default_permission_preset = preset.id;
  return patch;
}

// ---- approvals

export interface ApprovalKindRequest {
  profileAsk?: boolean;
  kind?: unknown;
  approvalId?: unknown;
  preview?: unknown;
  toolName?: unknown;
}

export function approvalKindOf(request: ApprovalKindRequest): ApprovalKind {
  if (request.profileAsk === true || request.kind === 'profile') return 'profile';
  if (typeof request.approvalId === 'string' && request.approvalId.startsWith('profile:')) return 'profile';
  if (request.kind === 'write' || (request.preview !== undefined && request.preview !== null)) return 'write';
  if (request.kind === 'shell') return 'shell';
  if (!isFilledText(request.toolName)) return 'shell';
  if (request.toolName === 'write_file' || request.toolName === 'edit_file') return 'write';
  if (request.toolName === 'shell' || request.toolName === 'bash') return 'shell';
  return 'profile';
}

export function shouldAutoApprove(
  mode: AccessMode,
  profile: ToolProfile | null | undefined,
  toolName: string,
  confirmEvenInFullAccess: boolean,
): boolean {
  return mode === 'full_access' && !confirmEvenInFullAccess && !needsProfileApproval(profile, toolName);
}

export function profileApprovalId(callId: string): string {
  return `profile:${callId}`;
}

export function profileApprovalCommand(tool: string): string {
  return `${tool}: подтверждение профиля агента`;
}

export function profileApprovalDeniedText(tool: string): string {
  return `${tool}: вызов не подтверждён владельцем — профиль агента требует подтверждения для этого инструмента. Операция не выполнена.`;
}

export function profileDeniedText(tool: string, agent?: string | null): string {
  const whose = agent ? ` агента «${agent}»` : '';
  return `${tool}: инструмент запрещён профилем${whose} — вызов не выполнен, на диске ничего не изменено.`;
}

// ---- project command memory

export const PROJECT_APPROVALS_KEY = 'quor.project-approvals.v1';
export const MAX_REMEMBERED_COMMAND_CHARS = 2000;
export const MAX_REMEMBERED_COMMANDS = 100;

export type ProjectApprovals = Readonly<Record<string, readonly string[]>>;

export function isRememberableCommand(command: unknown): command is string {
  if (typeof command !== 'string') return false;
  const length = command.trim().length;
  return length >= 1 && length <= MAX_REMEMBERED_COMMAND_CHARS;
}

function cleanList(value: readonly unknown[]): string[] {
  const out: string[] = [];
  for (const item of value) {
    if (typeof item !== 'string') continue;
    const command = item.trim();
    if (!isRememberableCommand(command) || out.includes(command)) continue;
    out.push(command);
    if (out.length === MAX_REMEMBERED_COMMANDS) break;
  }
  return out;
}

/** The remembered commands read and cleaned; empty when storage is unavailable or the value unreadable. */
export function loadProjectApprovals(): ProjectApprovals {
  const raw = readStorage(PROJECT_APPROVALS_KEY);
  if (raw === null) return {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return {};
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
  const map: Record<string, string[]> = {};
  for (const [project, list] of Object.entries(parsed as Record<string, unknown>)) {
    if (project === '' || !Array.isArray(list)) continue;
    const commands = cleanList(list);
    if (commands.length > 0) map[project] = commands;
  }
  return map;
}

export function saveProjectApprovals(map: ProjectApprovals): boolean {
  let text: string;
  try {
    text = JSON.stringify(map);
  } catch {
    return false;
  }
  return writeStorage(PROJECT_APPROVALS_KEY, text);
}

export function isCommandAllowedInProject(map: ProjectApprovals, projectId: string, command: string): boolean {
  return typeof command === 'string' && (map[projectId]?.includes(command.trim()) ?? false);
}

export function allowCommandInProject(map: ProjectApprovals, projectId: string, command: string): ProjectApprovals {
  if (projectId === '' || !isRememberableCommand(command)) return map;
  const trimmedCommand = command.trim();
  const list = map[projectId] ?? [];
  if (list.includes(trimmedCommand)) return map;
  return { ...map, [projectId]: [...list, trimmedCommand].slice(-MAX_REMEMBERED_COMMANDS) };
}

export function revokeCommandInProject(map: ProjectApprovals, projectId: string, command: string): ProjectApprovals {
  const trimmedCommand = trimmedTextOf(command);
  const list = map[projectId];
  if (!list || !list.includes(trimmedCommand)) return map;
  const next: Record<string, readonly string[]> = { ...map };
  const rest = list.filter((c) => c !== trimmedCommand);
  if (rest.length === 0) delete next[projectId];
  else next[projectId] = rest;
  return next;
}
