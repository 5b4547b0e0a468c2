// Discovery of the tools of connected MCP servers; the list found last is the one the access filters offer.
import { toolsFetch } from '../../daemon/transport';
import { readBodyCapped } from '../../shell/services/api/bodies';
import { mcpToolsFromReply, rememberMcpTools, type ToolDefinition } from './catalog';

const MAX_MCP_LIST_BYTES = 8 * 1024 * 1024;
export const MCP_LOAD_TIMEOUT_MS = 20_000;
export const MCP_LOAD_TIMEOUT_NOTICE =
  'Локальный runtime не ответил за 20 с: инструменты MCP не загружены, запуск продолжен без них.';

/** The MCP tools now connected; a refusal or any failure gives an empty list and keeps the remembered one. */
export async function loadMcpTools(signal?: AbortSignal | null): Promise<ToolDefinition[]> {
  try {
    const response = await toolsFetch('/mcp/tools', { method: 'GET', signal: signal ?? null });
    if (!response.ok) return [];
    const tools = mcpToolsFromReply(
      JSON.parse(await readBodyCapped(response, MAX_MCP_LIST_BYTES, { signal: signal ?? undefined })),
    );
    rememberMcpTools(tools);
    return tools.slice();
  } catch {
    return [];
  }
}
