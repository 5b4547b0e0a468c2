// The agent profile as runs read it, and the access ceiling that lowers a run's mode to what the profile allows.
import type { AccessModeSetting, AgentProfileSettings, CapabilityDecision } from '../../shell/services/settings/types';

export type AccessMode = AccessModeSetting;
export type PermissionDecision = CapabilityDecision;
/** The stored shape is the run's shape: the agents section writes exactly what runs act on. */
export type AgentProfile = AgentProfileSettings;

/** The part of a capability group that profiles, agent files and prompts need: its id and label, in group order. */
export interface CapabilityGroupRef {
  id: string;
  label: string;
}

const ACCESS_RANK: Readonly<Record<AccessMode, number>> = { read_only: 0, workspace_write: 1, full_access: 2 };

export const ACCESS_MODES: readonly AccessMode[] = Object.freeze(['read_only', 'workspace_write', 'full_access']);

export function isAccessMode(value: unknown): value is AccessMode {
  return typeof value === 'string' && (ACCESS_MODES as readonly string[]).includes(value);
}

/** The profile's ceiling when it ranks below the mode, else the mode. */
export function applyAccessCeiling(mode: AccessMode, profile: AgentProfile | null | undefined): AccessMode {
  const ceiling = profile?.accessCeiling;
  if (!isAccessMode(ceiling)) return mode;
  return ACCESS_RANK[ceiling] < ACCESS_RANK[mode] ? ceiling : mode;
}

/** A group the profile does not name counts as allowed. */
export function decisionOf(profile: AgentProfile | null | undefined, groupId: string): PermissionDecision {
  const decision = profile?.permissions?.[groupId];
  return decision === 'ask' || decision === 'deny' ? decision : 'allow';
}

/** "{access} · {delegation} · {model}" as the agents list shows it under each profile. */
export function profileSummary(profile: AgentProfile | null | undefined): string {
  const decisions = Object.values(profile?.permissions ?? {});
  const denied = decisions.filter((d) => d === 'deny').length;
  const asked = decisions.filter((d) => d === 'ask').length;
  const access =
    denied === 0 && asked === 0 ? 'полный доступ' : `ограничения: запрещено ${denied}, подтверждение ${asked}`;
  const delegation = profile?.canDelegate === false ? 'делегирование: нет' : 'делегирование: да';
  const model =
    typeof profile?.model === 'string' && profile.model.trim() !== ''
      ? `модель: ${profile.model}`
      : 'модель: наследуется';
  return `${access} · ${delegation} · ${model}`;
}
