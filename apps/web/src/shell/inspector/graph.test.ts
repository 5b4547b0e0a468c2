import { describe, expect, it } from 'vitest';
import { graphRows } from './graph';
import { roleLabel, toolLabel } from './labels';

describe('graphRows', () => {
  const steps = [
    { id: 'u', kind: 'message', role: 'user', content: 'сделай' },
    { id: 'c1', kind: 'tool_call', toolName: 'read_file', parentId: 'u' },
    { id: 'r1', kind: 'tool_result', parentId: 'c1', content: 'файл' },
    { id: 'c2', kind: 'tool_call', toolName: 'my_tool', parentId: 'c1' },
    { id: 'r2', kind: 'tool_result', parentId: 'c2', content: 'Error: нет доступа' },
    { id: 'c3', kind: 'tool_call', toolName: '', parentId: 'gone' },
  ];

  it('lists each call with its origin, and marks an outcome only once a result exists', () => {
    expect(graphRows(steps, true).map((r) => [r.tool, r.origin, r.outcome.kind, r.outcome.label, r.marked])).toEqual([
      ['Чтение файла', 'Из сообщения пользователя', 'success', 'Получен результат', true],
      ['my_tool', 'Из Чтение файла', 'error', 'Ошибка', true],
      ['Инструмент', 'Из события журнала', 'unobserved', 'Ожидаем результат', false],
    ]);
    expect(graphRows(steps, false)[2]?.outcome.label).toBe('Нет подтверждения');
  });

  it("reads a refused call as the chat does: the owner's denial and the policy's refusal are not results", () => {
    const refused = [
      { id: 'c1', kind: 'tool_call', toolName: 'shell' },
      // Texts that would read as a success: the flags say what happened.
      {
        id: 'r1',
        kind: 'tool_result',
        parentId: 'c1',
        content: 'Операция отклонена владельцем',
        isError: true,
        policyDenied: true,
      },
      { id: 'c2', kind: 'tool_call', toolName: 'write_file' },
      {
        id: 'r2',
        kind: 'tool_result',
        parentId: 'c2',
        content: 'Запись недоступна',
        isError: true,
        policyDenied: true,
        code: 'READ_ONLY',
      },
      { id: 'c3', kind: 'tool_call', toolName: 'shell', needsApproval: true },
    ];
    expect(graphRows(refused, true).map((r) => [r.outcome.kind, r.outcome.label, r.marked])).toEqual([
      ['userDenied', 'Отклонено пользователем', true],
      ['policy', 'Отказ политики', true],
      ['pending', 'Ждёт подтверждения', true],
    ]);
  });

  it('returns unknown keys as they are', () => {
    expect(toolLabel('subagent:launch')).toBe('Запуск субагента');
    expect(toolLabel('toString')).toBe('toString');
    expect(roleLabel('system')).toBe('system');
  });
});
