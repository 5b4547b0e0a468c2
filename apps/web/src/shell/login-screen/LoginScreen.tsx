// The account gate. The sign-in and registration forms of the vendor account come with the account
// client; until then a user can enter as a guest.
import { Button, GateLogo } from '@quor/ui';

export default function LoginScreen({ onContinueGuest }: { onContinueGuest: () => void }) {
  return (
    <main className="quor-login">
      <section className="quor-login__card" aria-labelledby="quor-login-title">
        <GateLogo size={30} />
        <h1 id="quor-login-title" className="quor-login__title">
          Вход в QuorBench
        </h1>
        <p className="quor-login__lead">
          Агент, диалог и наблюдаемый результат в одном рабочем пространстве, с проверяемым журналом каждого шага.
        </p>
        <Button variant="primary" size="lg" className="quor-login__guest" onClick={onContinueGuest}>
          Продолжить без аккаунта
        </Button>
      </section>
    </main>
  );
}
