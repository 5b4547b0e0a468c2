import { describe, expect, it } from 'vitest';
import { ApiError } from '../services/api/apiError';
import {
  CAPTCHA_REJECTED_TEXT,
  CAPTCHA_REQUIRED_TEXT,
  SERVER_DOWN_TEXT,
  failureText,
  validateForm,
  type FormFields,
} from './loginForm';

const base: FormFields = {
  mode: 'login',
  pendingToken: null,
  name: 'Анна',
  email: 'a@b.c',
  password: 'pw',
  code: '',
  humanCheckToken: 'tok',
};

describe('sign-in form checks', () => {
  it.each<[string, Partial<FormFields>, Record<string, string>]>([
    ['sign-in with everything', {}, {}],
    ['sign-in with a blank e-mail', { email: '   ' }, { email: 'Введите email' }],
    ['sign-in with a blank-only password passes', { password: '   ' }, {}],
    ['sign-in with nothing', { email: '', password: '' }, { email: 'Введите email', password: 'Введите пароль' }],
    [
      'code step with a blank code',
      { mode: 'register', pendingToken: 'p', code: ' ' },
      { code: 'Введите код из письма' },
    ],
    [
      'code step ignores the other fields',
      { mode: 'register', pendingToken: 'p', code: '123', email: '', humanCheckToken: '' },
      {},
    ],
    [
      'registration with nothing',
      { mode: 'register', name: ' ', email: '', password: '', humanCheckToken: '' },
      { name: 'Введите имя', email: 'Введите email', password: 'Введите пароль', captcha: CAPTCHA_REQUIRED_TEXT },
    ],
    [
      'registration without the human check',
      { mode: 'register', humanCheckToken: '' },
      { captcha: CAPTCHA_REQUIRED_TEXT },
    ],
  ])('%s', (_name, patch, errors) => {
    expect(validateForm({ ...base, ...patch })).toEqual(errors);
  });

  it.each<[string, unknown, string, boolean]>([
    ['a status 500', new ApiError('Внутренняя ошибка сервиса', { status: 500 }), SERVER_DOWN_TEXT, false],
    ['the plain 500 text', new Error('Request failed: 500'), SERVER_DOWN_TEXT, false],
    [
      'a message that only mentions 500',
      new ApiError('Недостаточно средств: нужно 500 ₽', { status: 402 }),
      'Недостаточно средств: нужно 500 ₽',
      false,
    ],
    ['a captcha refusal', new ApiError('Turnstile CAPTCHA failed', { status: 400 }), CAPTCHA_REJECTED_TEXT, true],
    [
      'a refused sign-in',
      new ApiError('Запрос отклонён: проверьте вход и ключ провайдера.', { status: 401 }),
      'Запрос отклонён: проверьте вход и ключ провайдера.',
      false,
    ],
    ['a text rejection', 'нет сети', 'нет сети', false],
  ])('%s', (_name, error, text, freshCheck) => {
    expect(failureText(error)).toEqual({ text, freshCheck });
  });
});
