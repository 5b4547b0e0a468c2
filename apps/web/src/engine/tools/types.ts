// The result every tool call answers with, and the run context the executor reads.
import type { AccessMode, ToolProfile } from './catalog';

export interface ToolPreview {
  path: string;
  before: string;
  after: string;
}

export interface ToolResult {
  /** The text the model reads. */
  content: string;
  isError: boolean;
  /** Upper-case code such as "INVALID_ARGUMENT", "POLICY_DENIED", "WORKSPACE_UNBOUND". */
  code?: string;
  policyDenied?: boolean;
  /** Present only when true. */
  truncated?: boolean;
  needsApproval?: boolean;
  approvalId?: string;
  command?: string;
  exitCode?: number;
  preview?: ToolPreview;
  files?: string[];
  dirs?: string[];
  matches?: string[];
  timedOut?: boolean;
  timeoutMs?: number;
  jobId?: string;
  jobStatus?: string;
  jobCommand?: string;
  // read_file in a virtual workspace
  offset?: number;
  limit?: number;
  totalLines?: number;
  returnedLines?: number;
  endsWithNewline?: boolean;
}

export interface VirtualScope {
  workspaceId: string;
  sessionId: string;
}

export type FsBinding = { kind: 'disk'; workspace: string } | { kind: 'virtual'; scope?: VirtualScope | null };

/** The run context as the executor reads it; everything is optional. */
export interface ToolRunContext {
  accessMode?: AccessMode;
  fsBinding?: FsBinding | null;
  profile?: ToolProfile | null;
  allowNetwork?: boolean;
  signal?: AbortSignal | null;
  sessionId?: string | null;
  /** The session already journals tool calls in the daemon. */
  sessionJournaled?: boolean;
  skillRegistry?: { names: string[] } | null;
  [member: string]: unknown;
}

export function errorResult(content: string, code?: string, extra: Partial<ToolResult> = {}): ToolResult {
  return code === undefined ? { content, isError: true, ...extra } : { content, isError: true, code, ...extra };
}

export function invalidArgument(content: string): ToolResult {
  return errorResult(content, 'INVALID_ARGUMENT');
}

export function policyDenied(content: string): ToolResult {
  return { content, isError: true, code: 'POLICY_DENIED', policyDenied: true };
}
