import { classifyEnvironmentRefusal, formatEnvironmentRefusal } from './refusals';

it.each([
  [{ code: ' workspace_unbound ', content: '' }, 'unboundWorkspace'],
  [
    {
      content:
        'read_file: virtual/unbound workspace has no runtime filesystem adapter; operation was not sent or executed.',
    },
    'unboundWorkspace',
  ],
  [
    { content: 'первая строка\nshell: VIRTUAL/UNBOUND workspace has no runtime filesystem adapter' },
    'unboundWorkspace',
  ],
  [{ content: 'Вызов инструмента не ответил за 11 с — ожидание прекращено по тайм-ауту.' }, 'callTimedOut'],
  [{ content: 'shell: Вызов инструмента не ответил за 130 с' }, 'callTimedOut'],
  [{ content: 'Инструменты недоступны по адресу http://127.0.0.1:1.' }, 'runtimeUnavailable'],
  [{ content: 'Runtime недоступен: Runtime returned an invalid object.' }, 'runtimeUnavailable'],
  [{ content: 'Runtime недоступенX' }, null],
  [{ content: 'текст Runtime недоступен' }, null],
  [{ content: `${'x'.repeat(1000)}Runtime недоступен` }, null],
])('%o → %s', (result, kind) => {
  expect(classifyEnvironmentRefusal({ isError: true, ...result })).toBe(kind);
});

it('a result that is not an error is never a refusal, and a repeat says it was not sent', () => {
  expect(classifyEnvironmentRefusal({ isError: false, code: 'WORKSPACE_UNBOUND', content: '' })).toBeNull();
  const lines = formatEnvironmentRefusal('unboundWorkspace', 'read_file: нет папки', true).split('\n');
  expect(lines[0]).toBe('Повторный вызов не отправлен: среда уже отказала этому инструменту в этом прогоне.');
  expect(lines.slice(1, 3)).toEqual([
    'read_file: нет папки',
    'У этого проекта не привязана папка, поэтому файловые инструменты и shell недоступны. Откройте проект и выберите папку.',
  ]);
});
