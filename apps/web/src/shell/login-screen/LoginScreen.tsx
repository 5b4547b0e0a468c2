// The sign-in screen: a welcome view, then the sign-in and registration forms (with the human check and
// the e-mail code). Completion is seen through the hub's account, not returned from here.
import { useContext, useEffect, useRef, useState, type FormEvent } from 'react';
import { BrandMark, Button, classNames } from '@quor/ui';
import { ActionsContext } from '../app-state/contexts';
import { HumanCheckWidget } from './HumanCheckWidget';
import { HUMAN_CHECK_CAPTIONS, type HumanCheckFailure } from './humanCheck';
import { CAPTCHA_REQUIRED_TEXT, failureText, validateForm, type FieldErrors, type LoginMode } from './loginForm';
import './login.css';

export const TERMS_URL = 'https://plenara.dev/legal/offer';
export const PRIVACY_URL = 'https://plenara.dev/legal/privacy';
const EMAIL_PLACEHOLDER = 'you@example.com';

export interface LoginScreenProps {
  embedded?: boolean;
  onContinueGuest?: () => void;
}

type Actions = {
  login(email: string, password: string): Promise<void>;
  registerInit(name: string, email: string, password: string, humanCheckToken?: string): Promise<string>;
  registerVerify(pendingToken: string, code: string): Promise<void>;
};

const NO_ACCOUNT_CLIENT = 'Вход недоступен: клиент аккаунта не подключён.';
const missingActions: Actions = {
  login: () => Promise.reject(new Error(NO_ACCOUNT_CLIENT)),
  registerInit: () => Promise.reject(new Error(NO_ACCOUNT_CLIENT)),
  registerVerify: () => Promise.reject(new Error(NO_ACCOUNT_CLIENT)),
};

function Arrow({ back = false }: { back?: boolean }) {
  return (
    <span className="auth-arrow" aria-hidden="true">
      {back ? '←' : '→'}
    </span>
  );
}

function ProductLogo() {
  const [failed, setFailed] = useState(false);
  if (failed) return <BrandMark size={28} />;
  return (
    <img
      className="auth-logo"
      src="/plenara-logo.svg"
      alt="Plenara"
      width={28}
      height={28}
      onError={() => setFailed(true)}
    />
  );
}

export function LoginScreen({ embedded = false, onContinueGuest }: LoginScreenProps) {
  const actions: Actions = useContext(ActionsContext) ?? missingActions;
  const [view, setView] = useState<'welcome' | 'form'>(embedded ? 'form' : 'welcome');
  const [mode, setMode] = useState<LoginMode>('login');
  const [name, setName] = useState('');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [pendingToken, setPendingToken] = useState<string | null>(null);
  const [errors, setErrors] = useState<FieldErrors>({});
  const [serverError, setServerError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [checkToken, setCheckToken] = useState('');
  const [checkFailure, setCheckFailure] = useState<HumanCheckFailure | null>(null);
  const [widgetGeneration, setWidgetGeneration] = useState(0);
  const fieldsRef = useRef<HTMLDivElement>(null);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const codeStep = mode === 'register' && pendingToken !== null;
  const fieldSet = `${mode}:${codeStep ? 'code' : 'fields'}`;

  // A rebuilt field set puts the focus on its first field.
  useEffect(() => {
    if (view !== 'form') return;
    fieldsRef.current?.querySelector<HTMLInputElement>('input')?.focus();
  }, [fieldSet, view]);

  const freshWidget = () => {
    setCheckToken('');
    setCheckFailure(null);
    setWidgetGeneration((n) => n + 1);
  };

  const switchMode = (next: LoginMode) => {
    setMode(next);
    setPendingToken(null);
    setCode('');
    setErrors({});
    setServerError(null);
    freshWidget();
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    setErrors({});
    setServerError(null);
    const found = validateForm({ mode, pendingToken, name, email, password, code, humanCheckToken: checkToken });
    if (Object.keys(found).length > 0) {
      setErrors(found);
      return;
    }
    setBusy(true);
    try {
      if (mode === 'login') await actions.login(email, password);
      else if (pendingToken !== null) await actions.registerVerify(pendingToken, code.trim());
      else {
        const token = await actions.registerInit(name, email, password, checkToken);
        if (!alive.current) return;
        setPendingToken(token);
        setCode('');
        setCheckToken('');
        setCheckFailure(null);
      }
    } catch (error) {
      if (!alive.current) return;
      const { text, freshCheck } = failureText(error);
      setServerError(text);
      if (freshCheck) freshWidget();
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  if (view === 'welcome') {
    return (
      <main className="quor-login auth-screen">
        <section className="quor-login__card auth-card auth-welcome" aria-label="Добро пожаловать в QuorBench">
          <BrandMark size={44} />
          <h1 className="quor-login__title">Добро пожаловать в QuorBench</h1>
          <p className="quor-login__lead">
            Рабочее пространство, где агент читает проект, выполняет шаги и показывает результат, а каждое решение
            остаётся за вами.
          </p>
          <div className="auth-welcome__actions">
            <Button
              variant="primary"
              size="lg"
              onClick={() => {
                setMode('login');
                setView('form');
              }}
            >
              Войти <Arrow />
            </Button>
            <Button
              size="lg"
              onClick={() => {
                setMode('register');
                setView('form');
              }}
            >
              Создать аккаунт
            </Button>
            <button
              type="button"
              className="auth-link"
              title="Продолжить без аккаунта"
              onClick={() => (onContinueGuest ? onContinueGuest() : setView('form'))}
            >
              Без входа
            </button>
          </div>
          <p className="auth-note">Аккаунт не обязателен: проекты и история хранятся на этом устройстве.</p>
          <ul className="auth-features" aria-label="Что внутри">
            <li>
              <strong>Модели в одном месте</strong> — Аккаунт Plenara или свой OpenAI-совместимый API
            </li>
            <li>
              <strong>Локальные проекты</strong> — Агент видит только папку, которую вы выбрали
            </li>
            <li>
              <strong>Каждый шаг под контролем</strong> — Команды и записи файлов — только с вашего разрешения
            </li>
          </ul>
        </section>
      </main>
    );
  }

  const registering = mode === 'register';
  const submitLabel = codeStep ? 'Готово' : registering ? 'Создать аккаунт' : 'Войти';
  const needsCheck = registering && !codeStep && checkToken === '';
  const caption = checkToken === '' && checkFailure ? HUMAN_CHECK_CAPTIONS[checkFailure] : null;

  const field = (
    id: string,
    label: string,
    props: {
      type?: string;
      value: string;
      onChange: (v: string) => void;
      placeholder: string;
      autoComplete: string;
      error?: string | undefined;
      hint?: string;
    },
  ) => (
    <div className={classNames('auth-field', props.error && 'has-error')}>
      <label className="auth-field__label" htmlFor={id}>
        {label}
      </label>
      <input
        id={id}
        type={props.type ?? 'text'}
        value={props.value}
        placeholder={props.placeholder}
        autoComplete={props.autoComplete}
        aria-invalid={props.error ? true : undefined}
        aria-describedby={props.error ? `${id}-error` : undefined}
        onChange={(e) => props.onChange(e.target.value)}
      />
      {props.hint ? <span className="auth-field__hint">{props.hint}</span> : null}
      {props.error ? (
        <span id={`${id}-error`} className="auth-field__error">
          {props.error}
        </span>
      ) : null}
    </div>
  );

  // Sign-in and registration share the e-mail field; the password field differs only in its hints.
  const emailField = field('auth-email', 'Email', {
    type: 'email',
    value: email,
    onChange: setEmail,
    placeholder: EMAIL_PLACEHOLDER,
    autoComplete: 'email',
    error: errors.email,
  });
  const passwordField = (placeholder: string, autoComplete: 'current-password' | 'new-password') =>
    field('auth-password', 'Пароль', {
      type: 'password',
      value: password,
      onChange: setPassword,
      placeholder,
      autoComplete,
      error: errors.password,
    });

  const form = (
    <form className="auth-form" noValidate onSubmit={(e) => void submit(e)}>
      <div className="auth-mode" role="group" aria-label="Выбор режима">
        <button
          type="button"
          aria-pressed={!registering}
          className={classNames(!registering && 'is-active')}
          onClick={() => switchMode('login')}
        >
          Вход
        </button>
        <button
          type="button"
          aria-label="Регистрация"
          aria-pressed={registering}
          className={classNames(registering && 'is-active')}
          onClick={() => switchMode('register')}
        >
          Создать
        </button>
      </div>
      <div className="auth-fields" ref={fieldsRef} key={fieldSet}>
        {!registering ? (
          <>
            {emailField}
            {passwordField('Введите пароль', 'current-password')}
          </>
        ) : codeStep ? (
          field('auth-code', 'Код из письма', {
            value: code,
            onChange: setCode,
            placeholder: 'Код из письма',
            autoComplete: 'one-time-code',
            error: errors.code,
            hint: 'Введите код, отправленный на ваш email',
          })
        ) : (
          <>
            {field('auth-name', 'Имя', {
              value: name,
              onChange: setName,
              placeholder: 'Как к вам обращаться',
              autoComplete: 'name',
              error: errors.name,
            })}
            {emailField}
            {passwordField('Придумайте пароль', 'new-password')}
            <HumanCheckWidget
              key={widgetGeneration}
              onToken={(token) => {
                setCheckToken(token);
                if (token !== '') setCheckFailure(null);
              }}
              onFailure={setCheckFailure}
            />
            {errors.captcha ? <p className="auth-field__error auth-captcha-error">{errors.captcha}</p> : null}
          </>
        )}
      </div>
      {caption ? (
        <p className="auth-alert" role="alert">
          {caption}
        </p>
      ) : null}
      {serverError ? (
        <p className="auth-server-error" role="alert">
          {serverError}
        </p>
      ) : null}
      <span className="auth-submit-wrap" title={needsCheck ? CAPTCHA_REQUIRED_TEXT : undefined}>
        <Button
          type="submit"
          variant="primary"
          size="lg"
          loading={busy}
          disabled={needsCheck}
          aria-label={codeStep ? 'Подтвердить код' : undefined}
          title={codeStep ? 'Подтвердить код' : needsCheck ? CAPTCHA_REQUIRED_TEXT : undefined}
          className="auth-submit"
        >
          {submitLabel} <Arrow />
        </Button>
      </span>
    </form>
  );

  if (embedded) return <div className="auth-embedded">{form}</div>;

  return (
    <main className="quor-login auth-screen">
      <section className="quor-login__card auth-card" aria-label="Вход в QuorBench">
        <header className="auth-header">
          <div className="auth-brand">
            <ProductLogo />
            <span className="auth-brand__name">QuorBench</span>
            <small className="auth-brand__caption">Harness × Plenara</small>
          </div>
          <button type="button" className="auth-back" onClick={() => setView('welcome')}>
            <Arrow back /> Назад
          </button>
        </header>
        <h1 className="quor-login__title">{registering ? 'Создать аккаунт' : 'Войти в QuorBench'}</h1>
        <p className="quor-login__lead">
          {registering
            ? 'Создайте рабочее пространство для команды.'
            : 'Подключите модели и продолжите работу в QuorBench.'}
        </p>
        {form}
        <p className="auth-legal">
          Продолжая, вы принимаете{' '}
          <a href={TERMS_URL} target="_blank" rel="noopener noreferrer">
            Оферту
          </a>{' '}
          и{' '}
          <a href={PRIVACY_URL} target="_blank" rel="noopener noreferrer">
            Политику конфиденциальности
          </a>
          .
        </p>
        <ul className="auth-benefits">
          <li>Один OpenAI-совместимый доступ ко всем моделям</li>
          <li>Оплата картой РФ, через СБП или криптовалютой</li>
          <li>Запросы не хранятся (zero data retention)</li>
          <li>Возврат неизрасходованного баланса</li>
        </ul>
      </section>
    </main>
  );
}

export default LoginScreen;
