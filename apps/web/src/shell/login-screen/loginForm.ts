// The sign-in form's checks before a request and the words it shows for a failed one.
import { errorMessage, errorStatus } from '../../values';

export type LoginMode = 'login' | 'register';
export type FieldName = 'email' | 'password' | 'name' | 'code' | 'captcha';
export type FieldErrors = Partial<Record<FieldName, string>>;

export const CAPTCHA_REQUIRED_TEXT = 'Пройдите проверку (captcha), чтобы создать аккаунт.';
export const CAPTCHA_REJECTED_TEXT = 'Проверка (captcha) не пройдена. Пройдите её заново — форма обновлена.';
export const SERVER_DOWN_TEXT = 'Сервер недоступен (500). Попробуйте позже.';

export interface FormFields {
  mode: LoginMode;
  pendingToken: string | null;
  name: string;
  email: string;
  password: string;
  code: string;
  humanCheckToken: string;
}

/** The errors of the current step; empty when the request may go. A password is checked as typed. */
export function validateForm(f: FormFields): FieldErrors {
  const errors: FieldErrors = {};
  if (f.mode === 'login') {
    if (f.email.trim() === '') errors.email = 'Введите email';
    if (f.password === '') errors.password = 'Введите пароль';
    return errors;
  }
  if (f.pendingToken) {
    if (f.code.trim() === '') errors.code = 'Введите код из письма';
    return errors;
  }
  if (f.name.trim() === '') errors.name = 'Введите имя';
  if (f.email.trim() === '') errors.email = 'Введите email';
  if (f.password === '') errors.password = 'Введите пароль';
  if (f.humanCheckToken === '') errors.captcha = CAPTCHA_REQUIRED_TEXT;
  return errors;
}

const messageOf = errorMessage;
const statusOf = (error: unknown): number | null => errorStatus(error) ?? null;

/**
 * The text under the form for a failed request, and whether the human check must start again. A server
 * failure is recognised by its status: a message that merely contains "500" (an amount, an id) is shown.
 */
export function failureText(error: unknown): { text: string; freshCheck: boolean } {
  const message = messageOf(error);
  if (/captcha/i.test(message)) return { text: CAPTCHA_REJECTED_TEXT, freshCheck: true };
  if (statusOf(error) === 500 || message === 'Request failed: 500')
    return { text: SERVER_DOWN_TEXT, freshCheck: false };
  return { text: message || 'Не удалось выполнить запрос.', freshCheck: false };
}
