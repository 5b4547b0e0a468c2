import { describe, expect, it } from 'vitest';
import { CAPABILITY_GROUPS as GROUPS } from '../tools/catalog';
import { capabilityBlock } from './capabilityBlock';
import { assembleSystemPrompt, checkInvariants, corePrompt, workModeSentence } from './systemPrompt';

const ALL_LABELS = GROUPS.map((g) => g.label).join(', ');

describe('assembleSystemPrompt', () => {
  it('uses the core prompt for a blank core and leaves out blank and repeated parts', () => {
    const prompt = assembleSystemPrompt('  ', '', ' Отвечай на русском \n', 'Отвечай на русском');
    expect(prompt).toBe(`${corePrompt}\n\nОтвечай на русском`);
    expect(corePrompt.split('\n')).toHaveLength(27);
  });

  it('keeps the order core, capability block, invariants, extra', () => {
    expect(assembleSystemPrompt('C', 'B', 'I', 'E')).toBe('C\n\nB\n\nI\n\nE');
  });
});

describe('capabilityBlock', () => {
  it('is empty for an unrestricted main run, so the prompt is core plus invariants', () => {
    const profile = { permissions: Object.fromEntries(GROUPS.map((g) => [g.id, 'allow' as const])), canDelegate: true };
    const block = capabilityBlock(profile, false);
    expect(block).toBe('');
    expect(assembleSystemPrompt('', block, 'Инвариант', '')).toBe(`${corePrompt}\n\nИнвариант`);
  });

  it('lists all nine groups for a worker and says it cannot ask the owner', () => {
    expect(capabilityBlock({}, true)).toBe(
      `Возможности профиля:\n- разрешено: ${ALL_LABELS}\n- вопрос владельцу недоступен: субагент не может спросить пользователя`,
    );
  });

  it('sorts groups into allowed, ask and denied and names forbidden delegation once', () => {
    const block = capabilityBlock({ permissions: { shell: 'ask', 'files:write': 'deny' }, canDelegate: false }, false);
    expect(block.split('\n')).toEqual([
      'Возможности профиля:',
      '- разрешено: чтение файлов, сеть, MCP, агенты, план, навыки, вопрос владельцу',
      '- требует подтверждения владельца: команды',
      '- запрещено: запись файлов',
      '- делегирование субагентам запрещено для этого профиля',
    ]);
    // With the delegate group itself denied there is no separate delegation line.
    expect(capabilityBlock({ permissions: { delegate: 'deny' }, canDelegate: false }, false)).not.toContain(
      'делегирование',
    );
  });
});

describe('checkInvariants', () => {
  it.each<[string, boolean]>([
    ['Отвечай на русском', true],
    ['1. ты — опытный разработчик', false],
    ['- You are a helpful bot', false],
    ["you're a reviewer", false],
    ['Act as a linter', false],
    ['roleplay is fine', false],
    ['Представь, что ты архитектор', false],
    ['Ты эксперт по базам', false],
    ['Ты старший инженер', false],
    ['Веди себя как бот', false],
    ['Никогда не трогай папку legacy\n* выступай в роли ревьюера', false],
    ['Youth are welcome', true],
    ['Активируй тесты; act as needed later', true],
    ['Ты должен запускать тесты', true],
    ['Представь себе результат заранее', true],
  ])('%j accepted: %s', (text, accepted) => {
    expect(checkInvariants(text).ok).toBe(accepted);
  });

  it('refuses 801 characters after trimming and names the length', () => {
    expect(checkInvariants(` ${'а'.repeat(800)} `).ok).toBe(true);
    const refused = checkInvariants('а'.repeat(801));
    expect(refused).toEqual({ ok: false, reason: expect.stringContaining('801 символов при пределе 800') });
  });
});

describe('workModeSentence', () => {
  it('answers each mode and reads an unknown one as standard', () => {
    expect(workModeSentence('plan')).toMatch(/^Режим работы: планирование\./);
    expect(workModeSentence('ask')).toMatch(/^Режим работы: вопрос\./);
    expect(workModeSentence('weird')).toBe(workModeSentence('standard'));
  });
});
