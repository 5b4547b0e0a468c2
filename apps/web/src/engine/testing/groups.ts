// The nine capability groups in their order, as tests hand them to the profile, prompt and agent-file code.
import type { CapabilityGroupRef } from '../agents/profile';

export const GROUPS: readonly CapabilityGroupRef[] = [
  { id: 'files:read', label: 'чтение файлов' },
  { id: 'files:write', label: 'запись файлов' },
  { id: 'shell', label: 'команды' },
  { id: 'network', label: 'сеть' },
  { id: 'mcp', label: 'MCP' },
  { id: 'delegate', label: 'агенты' },
  { id: 'plan', label: 'план' },
  { id: 'skills', label: 'навыки' },
  { id: 'ask_user', label: 'вопрос владельцу' },
];
