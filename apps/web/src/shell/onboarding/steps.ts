// The first-run tour's step table and the small rules its card and scenes follow.
import { shortcutLabel, type PlatformInfo } from '../shortcuts/keys';
export { markOnboardingComplete, isOnboardingComplete } from '../gateFlags';

export type OnboardingStepId = 'product' | 'model' | 'project' | 'task' | 'approval' | 'companion';

export interface OnboardingStep {
  id: OnboardingStepId;
  eyebrow: string;
  title: string;
  body: string;
  screen: string;
  action?: { kind: 'providers'; label: string };
}

export const ONBOARDING_LEAVE_MS = 260;

export const onboardingSteps: readonly OnboardingStep[] = [
  {
    id: 'product',
    eyebrow: '01 / ПРОДУКТ',
    title: 'QuorBench — рабочий кабинет для агентов',
    body: 'Вы формулируете задачу словами, агент читает проект, выполняет шаги и показывает результат. Каждое действие видно в журнале, а решения остаются за вами.',
    screen: 'Рабочее пространство',
  },
  {
    id: 'model',
    eyebrow: '02 / МОДЕЛЬ',
    title: 'Подключите модель или провайдера',
    body: 'Без модели отправить задачу нельзя. Откройте Настройки → Провайдеры, добавьте свой OpenAI-совместимый API (Base URL и ключ) или войдите в аккаунт Plenara — тогда его модели появятся в списке сами.',
    screen: 'Настройки → Провайдеры',
    action: { kind: 'providers', label: 'Провайдеры' },
  },
  {
    id: 'project',
    eyebrow: '03 / ПРОЕКТ',
    title: 'Выберите папку проекта',
    body: 'В боковой панели нажмите «Добавить проект» и укажите папку с кодом. Агент увидит только этот проект, а границы доступа задаются в композере — Read-Only, Workspace Work или Full Access.',
    screen: 'Боковая панель → Добавить проект',
  },
  {
    id: 'task',
    eyebrow: '04 / ЗАДАЧА',
    title: 'Отправьте первую задачу',
    body: 'Выберите модель в композере, напишите задачу и нажмите «Отправить». Пока агент работает, кнопка превращается в «Остановить», а новый текст уходит в текущий ход как уточнение.',
    screen: 'Композер → Отправить',
  },
  {
    id: 'approval',
    eyebrow: '05 / ПОДТВЕРЖДЕНИЕ',
    title: 'Подтвердите команду агента',
    body: 'Когда агенту нужно выполнить команду или записать файл, он спрашивает разрешение: проверьте текст команды и нажмите «Разрешить действие» или «Отклонить». Ничего не выполняется молча.',
    screen: 'Чат → Разрешить действие',
  },
  {
    id: 'companion',
    eyebrow: '06 / ТЕЛЕФОН',
    title: 'Подключите телефон',
    body: 'Командная палитра (⌘K) → «Устройства: подключить телефон». Приложение покажет QR-код, отсканируйте его телефоном и сверьте код на обоих экранах — затем подтвердите устройство.',
    screen: 'Устройства',
  },
];

const PALETTE_MARK = '⌘K';

/** A step's text with the palette's shortcut as this platform writes it. */
export function onboardingBody(step: OnboardingStep, nav?: PlatformInfo): string {
  if (!step.body.includes(PALETTE_MARK)) return step.body;
  return step.body.replace(PALETTE_MARK, shortcutLabel('palette', nav) ?? PALETTE_MARK);
}

const EYEBROW = /^(\d+)\s*\/\s*(.+)$/su;

/** "01 / ПРОДУКТ" of six steps reads "Шаг 1 из 6 · Продукт"; any other eyebrow stays as it is. */
export function onboardingEyebrow(eyebrow: string, total: number): string {
  const match = EYEBROW.exec(eyebrow.trim());
  if (!match) return eyebrow;
  const rest = match[2]!.toLocaleLowerCase('ru');
  const [first = '', ...others] = [...rest];
  return `Шаг ${Number(match[1])} из ${total} · ${first.toLocaleUpperCase('ru')}${others.join('')}`;
}

export const QR_SIZE = 11;

/** The decorative QR pattern: three corner squares, the rest from a fixed arithmetic mix. */
export function qrCellDark(c: number, r: number): boolean {
  const inCorner = (x: number, y: number) => c >= x && c < x + 3 && r >= y && r < y + 3;
  if (inCorner(0, 0) || inCorner(8, 0) || inCorner(0, 8)) return true;
  return (7 * c + 13 * r + c * r) % 5 < 2;
}

/** Arrow keys move the tour unless a modifier is held or the key comes from a form field. */
export function tourArrowMove(event: {
  key: string;
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  target: EventTarget | null;
}): -1 | 0 | 1 {
  if (event.key !== 'ArrowRight' && event.key !== 'ArrowLeft') return 0;
  if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return 0;
  const target = event.target as { tagName?: unknown } | null;
  const tag = typeof target?.tagName === 'string' ? target.tagName.toLowerCase() : '';
  if (tag === 'input' || tag === 'textarea' || tag === 'select') return 0;
  return event.key === 'ArrowRight' ? 1 : -1;
}
