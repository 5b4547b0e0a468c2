// The four permission presets: one choice sets the access mode and the approval policy together.
import type { AccessModeSetting, SettingsRecord } from '../../settings/types';

export type ApprovalPolicy = 'never' | 'ask';

export interface PermissionPreset {
  id: 'read-only' | 'workspace-write' | 'full-access-ask' | 'danger-full-access';
  label: string;
  description: string;
  accessMode: AccessModeSetting;
  approvalPolicy: ApprovalPolicy;
}

export const PERMISSION_PRESETS: readonly PermissionPreset[] = Object.freeze([
  {
    id: 'read-only',
    label: 'Только чтение',
    description: 'Чтение и анализ разрешённого контекста. Запись файлов и выполнение команд запрещены самим режимом, поэтому отдельных подтверждений не требуется.',
    accessMode: 'read_only',
    approvalPolicy: 'never',
  },
  {
    id: 'workspace-write',
    label: 'Рабочий проект',
    description: 'Правки внутри рабочего проекта и разрешённые команды. Каждую запись и каждую разрешённую команду по-прежнему подтверждает отдельный механизм согласований.',
    accessMode: 'workspace_write',
    approvalPolicy: 'never',
  },
  {
    id: 'full-access-ask',
    label: 'Полный + запрос',
    description: 'Доступ за пределы проекта, но каждая запись файла и каждая команда спрашивает подтверждение — это тот же переключатель «Спрашивать подтверждение даже в Full Access».',
    accessMode: 'full_access',
    approvalPolicy: 'ask',
  },
  {
    id: 'danger-full-access',
    label: 'Полный доступ',
    description: 'Доступ за пределы workspace и произвольные команды. Дальше агент действует без отдельных подтверждений: выбор этого пресета и есть согласие.',
    accessMode: 'full_access',
    approvalPolicy: 'never',
  },
]);

export interface PermissionPolicy {
  accessMode: AccessModeSetting;
  approvalPolicy: ApprovalPolicy;
}

export function policyOf(settings: Pick<SettingsRecord, 'access_mode' | 'confirm_even_in_full_access'>): PermissionPolicy {
  return { accessMode: settings.access_mode, approvalPolicy: settings.confirm_even_in_full_access === true ? 'ask' : 'never' };
}

export function presetIdFor(policy: PermissionPolicy): PermissionPreset['id'] | 'custom' {
  return PERMISSION_PRESETS.find((p) => p.accessMode === policy.accessMode && p.approvalPolicy === policy.approvalPolicy)?.id ?? 'custom';
}

/** Only what differs from the current policy; choosing the current preset gives an empty patch. */
export function presetPatch(preset: PermissionPreset, policy: PermissionPolicy): Partial<SettingsRecord> {
  const patch: Partial<SettingsRecord> = {};
  if (preset.accessMode !== policy.accessMode) patch.access_mode = preset.accessMode;
  if (preset.approvalPolicy !== policy.approvalPolicy) patch.confirm_even_in_full_access = preset.approvalPolicy === 'ask';
  return patch;
}
