// The capability block of the system prompt: what the agent's profile allows, asks about and forbids.
import { decisionOf, type AgentProfile, type CapabilityGroupRef } from '../agents/profile';
import { CAPABILITY_GROUPS } from '../tools/catalog';

const DELEGATE_GROUP = 'delegate';

/** What the profile allows, asks about and forbids; empty for an unrestricted main run. */
export function capabilityBlock(
  profile: AgentProfile | null | undefined,
  isSubagent: boolean,
  groups: readonly CapabilityGroupRef[] = CAPABILITY_GROUPS,
): string {
  const allowed: string[] = [];
  const asked: string[] = [];
  const denied: string[] = [];
  for (const group of groups) {
    const decision = decisionOf(profile, group.id);
    (decision === 'deny' ? denied : decision === 'ask' ? asked : allowed).push(group.label);
  }
  const delegateDenied = decisionOf(profile, DELEGATE_GROUP) === 'deny';
  const delegationForbidden = profile?.canDelegate === false && !delegateDenied;
  if (asked.length === 0 && denied.length === 0 && !delegationForbidden && !isSubagent) return '';
  const lines = ['Возможности профиля:'];
  if (allowed.length > 0) lines.push(`- разрешено: ${allowed.join(', ')}`);
  if (asked.length > 0) lines.push(`- требует подтверждения владельца: ${asked.join(', ')}`);
  if (denied.length > 0) lines.push(`- запрещено: ${denied.join(', ')}`);
  if (delegationForbidden) lines.push('- делегирование субагентам запрещено для этого профиля');
  if (isSubagent) lines.push('- вопрос владельцу недоступен: субагент не может спросить пользователя');
  return lines.join('\n');
}
