import {
  buildWorkModeRun,
  builtinTools,
  capabilityGroupOf,
  filterToolsByAccess,
  mcpToolsFromReply,
  parseMcpToolName,
  rememberMcpTools,
  restrictToNames,
  toolName,
  toolsForProfile,
  type ToolProfile,
} from './catalog';

const names = (tools: { function: { name: string } }[]) => tools.map((t) => t.function.name);
const schema = (name: string) => builtinTools.find((t) => toolName(t) === name)!.function.parameters;
const WRITE = ['write_file', 'edit_file', 'shell'];
const NETWORK = ['web_fetch', 'web_search', 'docs_search'];
const MCP = mcpToolsFromReply({ tools: [{ name: 'mcp__git__status', description: '  ' }] });

afterEach(() => rememberMcpTools([]));

describe('catalogue', () => {
  it('holds 27 tools with required lists that leave out the optional keys', () => {
    expect(builtinTools).toHaveLength(27);
    expect(schema('shell').required).toEqual(['command']);
    expect(schema('job_output').required).toEqual(['id']);
    expect(schema('goal_update').required).toEqual(['action', 'revision']);
    expect(schema('docs_search')).toMatchObject({ required: ['query'], additionalProperties: false });
    expect(builtinTools.find((t) => toolName(t) === 'delegate')!.function.description).toMatch(
      /^Delegate work to a worker subagent that INHERITS/,
    );
  });

  it('reads MCP names and discovery replies', () => {
    expect(parseMcpToolName('mcp__fs__read__all')).toEqual({ server: 'fs', tool: 'read__all' });
    for (const bad of ['mcp__fs', 'mcp____x', 'mcp__fs__', 'tool']) expect(parseMcpToolName(bad)).toBeNull();
    expect(capabilityGroupOf('mcp:anything')).toBe('mcp');
    const tools = mcpToolsFromReply({
      tools: [
        { name: 'mcp__noTool' },
        'x',
        { name: 'mcp__a__b', inputSchema: [] },
        {
          name: 'mcp__a__c',
          description: ' Run ',
          inputSchema: { type: 'object', properties: { q: { type: 'string' } } },
        },
      ],
    });
    expect(tools.map((t) => [t.function.name, t.function.description, t.function.parameters.properties])).toEqual([
      ['mcp__a__b', 'MCP tool mcp__a__b', {}],
      ['mcp__a__c', 'Run', { q: { type: 'string' } }],
    ]);
  });
});

describe('access filters', () => {
  it('read-only offers no write, network or MCP tools unless the profile grants the network', () => {
    rememberMcpTools(MCP);
    const plain = names(filterToolsByAccess('read_only'));
    for (const name of [...WRITE, ...NETWORK, 'mcp__git__status']) expect(plain).not.toContain(name);
    const asks: ToolProfile = { permissions: { network: 'ask' } };
    expect(names(filterToolsByAccess('read_only', [], asks))).toEqual(expect.arrayContaining(NETWORK));
    expect(names(filterToolsByAccess('full_access'))).toContain('mcp__git__status');
    expect(names(filterToolsByAccess('workspace_write'))).not.toContain('mcp__git__status');
  });

  it('a profile that denies the network removes it even in full access', () => {
    const denied: ToolProfile = { permissions: { network: 'deny' } };
    const offered = names(filterToolsByAccess('full_access', [], denied));
    for (const name of NETWORK) expect(offered).not.toContain(name);
    expect(names(toolsForProfile(denied, 'full_access', false))).not.toContain('web_search');
  });

  it('toolsForProfile keeps goal tools and questions from subagents and honours canDelegate', () => {
    const worker = names(toolsForProfile({}, 'full_access', true, MCP));
    expect(worker).not.toContain('ask_user_question');
    expect(worker).not.toContain('goal_get');
    expect(worker).toContain('mcp__git__status');
    const noDelegate = names(toolsForProfile({ canDelegate: false }, 'workspace_write', false, MCP));
    expect(noDelegate).not.toContain('delegate');
    expect(noDelegate).not.toContain('mcp__git__status');
    expect(noDelegate).toContain('goal_get');
    const noFiles = names(toolsForProfile({ permissions: { 'files:read': 'deny' } }, 'read_only', false));
    expect(noFiles).not.toContain('list_dir');
    expect(noFiles).not.toContain('write_file');
  });

  it('restrictToNames keeps all for an empty list', () => {
    expect(restrictToNames(builtinTools, [])).toHaveLength(27);
    expect(names(restrictToNames(builtinTools, ['grep', 'nope']))).toEqual(['grep']);
  });
});

describe('work modes', () => {
  it('plan and ask run read-only with their own lists', () => {
    const plan = buildWorkModeRun('plan', 'full_access', 'core', []);
    expect(plan.accessMode).toBe('read_only');
    expect(names(plan.tools)).toEqual([
      'read_file',
      'glob',
      'grep',
      'job_list',
      'job_output',
      'plan',
      'todo',
      'skill',
      'spawn_subagent',
      'delegate',
      'workers',
      'worker_wait',
      'worker_message',
      'worker_stop',
      'ask_user_question',
      'goal_get',
    ]);
    expect(names(buildWorkModeRun('ask', 'full_access', '', []).tools)).not.toContain('plan');
    expect(buildWorkModeRun('standard', 'workspace_write', '', []).accessMode).toBe('workspace_write');
  });

  it('puts the mode sentence before the platform block', () => {
    const heading = '## Платформа и инструменты (определено на этом хосте)';
    const run = buildWorkModeRun('standard', 'read_only', `core\n\n${heading}\nold`, [], `${heading}\nnew`);
    expect(run.systemPrompt).toBe(
      `core\n\nРежим работы: стандартный. Выполни задачу до проверяемого результата доступными инструментами.\n\n${heading}\nnew`,
    );
  });
});
