// Display names of tool ids, step kinds, phases and roles, shared with the timeline view.

const TOOLS: Record<string, string> = {
  read_file: 'Чтение файла',
  write_file: 'Запись файла',
  edit_file: 'Правка файла',
  glob: 'Поиск файлов',
  grep: 'Поиск в файлах',
  present: 'Отдача результата',
  shell: 'Команда',
  job_list: 'Список заданий',
  job_output: 'Вывод задания',
  job_kill: 'Остановить задание',
  web_fetch: 'Загрузка страницы',
  web_search: 'Поиск в сети',
  docs_search: 'Поиск по документации',
  skill: 'Навык',
  spawn_subagent: 'Запуск субагента',
  delegate: 'Делегирование',
  workers: 'Воркеры',
  worker_wait: 'Ожидание воркера',
  worker_message: 'Сообщение воркеру',
  worker_stop: 'Остановить воркера',
  ask_user_question: 'Вопрос владельцу',
  goal_get: 'Чтение цели',
  goal_create: 'Создание цели',
  goal_update: 'Изменение цели',
  'subagent:launch': 'Запуск субагента',
  plan: 'План',
  todo: 'Задачи',
};
const STEP_KINDS: Record<string, string> = { message: 'Сообщение', tool_call: 'Инструмент', tool_result: 'Результат' };
const PHASES: Record<string, string> = {
  think: 'размышление',
  plan: 'план',
  tool: 'инструмент',
  observe: 'наблюдение',
  reflect: 'осмысление',
  patch: 'правка',
};
const ROLES: Record<string, string> = { user: 'Вы', assistant: 'Агент', tool: 'Инструмент', reasoning: 'Размышления' };

const own = (table: Record<string, string>, key: string): string =>
  Object.prototype.hasOwnProperty.call(table, key) ? (table[key] ?? key) : key;

export function toolLabel(id: string | null | undefined): string {
  if (!id) return 'Инструмент';
  return own(TOOLS, id);
}
export const stepKindLabel = (key: string) => own(STEP_KINDS, key);
export const phaseLabel = (key: string) => own(PHASES, key);
export const roleLabel = (key: string) => own(ROLES, key);
