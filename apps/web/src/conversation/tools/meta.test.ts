import { describe, expect, it } from 'vitest';
import { toolMetaSummary } from './meta';

const question = JSON.stringify({
  question: 'Какой порт?',
  options: [
    { id: 'a', label: '8080' },
    { id: 'b', label: '3000' },
  ],
});

describe('toolMetaSummary', () => {
  it('reads a question, its answer and the chosen option', () => {
    expect(toolMetaSummary('ask_user_question', question, '')).toMatchObject({
      label: 'Вопрос',
      text: 'Какой порт?',
      waitingWord: 'ждёт ответа',
    });
    const chosen = toolMetaSummary('ask_user_question', question, 'пользователь выбрал вариант «3000» (id: b)');
    expect(chosen).toMatchObject({ label: 'Ответ', text: '3000' });
    expect(chosen.options).toEqual([
      { label: '8080', chosen: false },
      { label: '3000', chosen: true },
    ]);
    expect(toolMetaSummary('ask_user_question', question, 'пользователь ответил текстом: «любой»').text).toBe('любой');
    const withdrawn = toolMetaSummary('ask_user_question', question, 'ответа нет — вопрос снят (запуск остановлен)');
    expect(withdrawn).toMatchObject({ label: 'Вопрос', text: 'Какой порт? — без ответа' });
    expect(withdrawn.fields).toContainEqual({ label: 'Ответ', value: 'нет — вопрос снят (запуск остановлен)' });
  });

  it('summarises plans, todos, goals and workers', () => {
    expect(toolMetaSummary('plan', JSON.stringify({ items: ['Прочитать', 'Починить'] }), 'ok').text).toBe(
      '2 пункта — Прочитать',
    );
    expect(toolMetaSummary('todo_write', JSON.stringify({ todos: [{ content: 'Один' }] }), '').items).toEqual(['Один']);
    expect(toolMetaSummary('todo', JSON.stringify({ id: '2', status: 'in_progress' }), '').text).toBe(
      'пункт 2 → в работе',
    );
    expect(toolMetaSummary('goal_get', '{}', JSON.stringify({ goal: { objective: 'Зелёные тесты' } })).text).toBe(
      'Зелёные тесты',
    );
    expect(toolMetaSummary('goal_get', '{}', 'null').text).toBe('чтение');
    expect(toolMetaSummary('goal_update', JSON.stringify({ action: 'block', reason: 'нет ключа' }), '').text).toBe(
      'заблокирована: нет ключа',
    );
    expect(toolMetaSummary('spawn_subagent', JSON.stringify({ task: 'Проверить', background: true }), '').label).toBe(
      'Субагент в фоне',
    );
    expect(toolMetaSummary('worker_message', JSON.stringify({ id: 'w1', text: 'стоп' }), '').text).toBe('w1: стоп');
    expect(toolMetaSummary('workers', '{}', '').text).toBe('список');
  });
});
