import '../app-state/testing/engineParts';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ActionsContext } from '../app-state/AppProvider';
import type { HubActions } from '../app-state/AppProvider';
import { ApiError } from '../services/api/apiError';
import { HUMAN_CHECK_CAPTIONS, TURNSTILE_SCRIPT_URL, resetTurnstileScriptForTests } from './humanCheck';
import { HumanCheckWidget } from './HumanCheckWidget';
import { LoginScreen } from './LoginScreen';
import { CAPTCHA_REQUIRED_TEXT, SERVER_DOWN_TEXT } from './loginForm';

vi.mock('./humanCheck', async (importOriginal) => ({
  ...(await importOriginal<object>()),
  TURNSTILE_SITE_KEY: 'site-key-for-tests',
}));

type Rendered = { callback: (t: string) => void; expired: () => void; error: () => void };

function installTurnstile() {
  const rendered: Rendered[] = [];
  const remove = vi.fn();
  (window as unknown as { turnstile: unknown }).turnstile = {
    render: vi.fn((_el: HTMLElement, o: Record<string, (t?: string) => void>) => {
      rendered.push({
        callback: (t) => o['callback']!(t),
        expired: () => o['expired-callback']!(),
        error: () => o['error-callback']!(),
      });
      return `w${rendered.length}`;
    }),
    remove,
  };
  return { rendered, remove };
}

function renderLogin(actions: Partial<HubActions>, props: Parameters<typeof LoginScreen>[0] = {}) {
  return render(
    <ActionsContext.Provider value={actions as HubActions}>
      <LoginScreen {...props} />
    </ActionsContext.Provider>,
  );
}

/** The script "loads" when the test says so: fire load or error on the added element. */
function scriptElement(): HTMLScriptElement {
  return document.head.querySelector(`script[src="${TURNSTILE_SCRIPT_URL}"]`) as HTMLScriptElement;
}

beforeEach(() => {
  resetTurnstileScriptForTests();
  document.head.querySelectorAll('script').forEach((s) => s.remove());
});
afterEach(() => {
  delete (window as unknown as { turnstile?: unknown }).turnstile;
});

describe('LoginScreen', () => {
  it('welcome: "Без входа" continues as a guest; without the callback it shows the form', () => {
    const onContinueGuest = vi.fn();
    const { unmount } = renderLogin({}, { onContinueGuest });
    expect(screen.getByRole('region', { name: 'Добро пожаловать в QuorBench' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Без входа' }));
    expect(onContinueGuest).toHaveBeenCalledOnce();
    unmount();
    renderLogin({});
    fireEvent.click(screen.getByRole('button', { name: 'Без входа' }));
    expect(screen.getByRole('region', { name: 'Вход в QuorBench' })).toBeTruthy();
  });

  it('sign-in sends a blank-only password as typed; a status 500 reads as the server being down', async () => {
    const login = vi.fn(() => Promise.reject(new ApiError('Сбой', { status: 500 })));
    renderLogin({ login });
    fireEvent.click(screen.getByRole('button', { name: /Войти/ }));
    expect(document.activeElement?.id).toBe('auth-email');
    fireEvent.click(screen.getByRole('button', { name: /^Войти/ }));
    expect(screen.getByText('Введите email')).toBeTruthy();
    expect(login).not.toHaveBeenCalled();
    fireEvent.change(screen.getByLabelText('Email'), { target: { value: 'a@b.c' } });
    fireEvent.change(screen.getByLabelText('Пароль'), { target: { value: '  ' } });
    fireEvent.click(screen.getByRole('button', { name: /^Войти/ }));
    expect(await screen.findByText(SERVER_DOWN_TEXT)).toBeTruthy();
    expect(login).toHaveBeenCalledWith('a@b.c', '  ');
  });

  it('a script refused by the page policy is "blocked": the caption shows and registration cannot be sent', async () => {
    const registerInit = vi.fn();
    renderLogin({ registerInit }, { embedded: true });
    fireEvent.click(screen.getByRole('button', { name: 'Регистрация' }));
    const script = scriptElement();
    expect(script.async && script.defer && script.crossOrigin === 'anonymous').toBe(true);
    act(() => void script.dispatchEvent(new Event('error')));
    expect(await screen.findByText(HUMAN_CHECK_CAPTIONS.blocked)).toBeTruthy();
    const submit = screen.getByRole('button', { name: /Создать аккаунт/ }) as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    expect(submit.title).toBe(CAPTCHA_REQUIRED_TEXT);
    fireEvent.change(screen.getByLabelText('Имя'), { target: { value: 'Анна' } });
    fireEvent.change(screen.getByLabelText('Email'), { target: { value: 'a@b.c' } });
    fireEvent.change(screen.getByLabelText('Пароль'), { target: { value: 'pw' } });
    fireEvent.submit(submit.closest('form')!);
    expect(screen.getByText(CAPTCHA_REQUIRED_TEXT, { selector: '.auth-captcha-error' })).toBeTruthy();
    expect(registerInit).not.toHaveBeenCalled();
    // A failed load stays failed: a fresh widget does not add the script again.
    fireEvent.click(screen.getByRole('button', { name: 'Вход' }));
    fireEvent.click(screen.getByRole('button', { name: 'Регистрация' }));
    expect(document.head.querySelectorAll(`script[src="${TURNSTILE_SCRIPT_URL}"]`)).toHaveLength(1);
    expect(await screen.findByText(HUMAN_CHECK_CAPTIONS.blocked)).toBeTruthy();
  });

  it('registration: token → code step "Готово" → verify; switching modes starts over with a new widget', async () => {
    const { rendered, remove } = installTurnstile();
    const registerInit = vi.fn(() => Promise.resolve('pending-1'));
    const registerVerify = vi.fn(() => Promise.resolve());
    renderLogin({ registerInit, registerVerify }, { embedded: true });
    fireEvent.click(screen.getByRole('button', { name: 'Регистрация' }));
    act(() => void scriptElement().dispatchEvent(new Event('load')));
    await waitFor(() => expect(rendered).toHaveLength(1));
    act(() => rendered[0]!.callback('human-1'));
    fireEvent.change(screen.getByLabelText('Имя'), { target: { value: 'Анна' } });
    fireEvent.change(screen.getByLabelText('Email'), { target: { value: 'a@b.c' } });
    fireEvent.change(screen.getByLabelText('Пароль'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: /Создать аккаунт/ }));
    const confirm = await screen.findByRole('button', { name: 'Подтвердить код' });
    expect(registerInit).toHaveBeenCalledWith('Анна', 'a@b.c', 'pw', 'human-1');
    expect(confirm.textContent).toContain('Готово');
    expect(screen.queryByLabelText('Email')).toBeNull();
    expect(document.activeElement?.id).toBe('auth-code');
    fireEvent.change(screen.getByLabelText(/Код из письма/), { target: { value: ' 4711 ' } });
    fireEvent.click(confirm);
    await waitFor(() => expect(registerVerify).toHaveBeenCalledWith('pending-1', '4711'));

    fireEvent.click(screen.getByRole('button', { name: 'Вход' }));
    expect(remove).toHaveBeenCalledWith('w1');
    fireEvent.click(screen.getByRole('button', { name: 'Регистрация' }));
    await waitFor(() => expect(rendered).toHaveLength(2));
    expect(screen.getByLabelText('Имя')).toBeTruthy();
    expect((screen.getByRole('button', { name: /Создать аккаунт/ }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('a captcha refusal from the server mounts a fresh widget; an expired token brings its caption back', async () => {
    const { rendered } = installTurnstile();
    const registerInit = vi.fn(() => Promise.reject(new ApiError('captcha verification failed', { status: 400 })));
    renderLogin({ registerInit }, { embedded: true });
    fireEvent.click(screen.getByRole('button', { name: 'Регистрация' }));
    act(() => void scriptElement().dispatchEvent(new Event('load')));
    await waitFor(() => expect(rendered).toHaveLength(1));
    act(() => rendered[0]!.expired());
    expect(screen.getByText(HUMAN_CHECK_CAPTIONS.expired)).toBeTruthy();
    act(() => rendered[0]!.callback('human-2'));
    expect(screen.queryByText(HUMAN_CHECK_CAPTIONS.expired)).toBeNull();
    fireEvent.change(screen.getByLabelText('Имя'), { target: { value: 'Анна' } });
    fireEvent.change(screen.getByLabelText('Email'), { target: { value: 'a@b.c' } });
    fireEvent.change(screen.getByLabelText('Пароль'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: /Создать аккаунт/ }));
    expect(
      await screen.findByText('Проверка (captcha) не пройдена. Пройдите её заново — форма обновлена.'),
    ).toBeTruthy();
    await waitFor(() => expect(rendered).toHaveLength(2));
  });
});

describe('HumanCheckWidget', () => {
  it.each([
    ['an empty site key', '', true, 'unsupported'],
    ['no Turnstile object', 'key', false, 'blocked'],
  ])('%s reports %s', async (_name, siteKey, withApi, failure) => {
    if (withApi) installTurnstile();
    const onFailure = vi.fn();
    const load = () => Promise.resolve();
    render(<HumanCheckWidget siteKey={siteKey} onToken={vi.fn()} onFailure={onFailure} load={load} />);
    await waitFor(() => expect(onFailure).toHaveBeenCalledWith(failure));
  });
});
