// The phone companion's root: pair from a pasted link, then follow the desktop's status.
import { BrandMark, EmptyState } from '@quor/ui';
import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { MobileCompanionClient } from './mobileClient';

function pageOrigin(): string {
  try {
    return window.location.origin;
  } catch {
    return '';
  }
}

export default function CompanionRoot() {
  const client = useMemo(() => new MobileCompanionClient({ currentOrigin: pageOrigin() }), []);
  const state = useSyncExternalStore(
    (listener) => client.onChange(listener),
    () => client.getState(),
  );
  // A link opened from the QR code carries the pairing in its fragment.
  const [link, setLink] = useState(() => (window.location.hash.includes('pair=') ? window.location.href : ''));
  const [device, setDevice] = useState('Телефон');
  useEffect(() => () => client.dispose(), [client]);

  return (
    <main className="quor-companion" data-root="companion" data-phase={state.phase}>
      <EmptyState
        icon={<BrandMark size={40} />}
        title="QuorBench Компаньон"
        description="Свяжите телефон с рабочим столом, чтобы следить за запусками агента и подтверждать его действия."
      />
      {state.phase === 'idle' ? (
        <form
          onSubmit={(event) => {
            event.preventDefault();
            void client.pair(link, device);
          }}
        >
          <label>
            Ссылка подключения
            <input value={link} onChange={(e) => setLink(e.target.value)} />
          </label>
          <label>
            Имя устройства
            <input value={device} onChange={(e) => setDevice(e.target.value)} />
          </label>
          <button type="submit">Подключить</button>
        </form>
      ) : null}
      {state.verificationCode ? <div data-testid="mobile-code">{state.verificationCode}</div> : null}
      {state.phase === 'awaiting_confirmation' ? <p>Подтвердите устройство на компьютере.</p> : null}
      {state.phase === 'connected' ? <p data-testid="mobile-connected">Подключено к компьютеру.</p> : null}
      {state.snapshot ? <p data-testid="mobile-status">{state.snapshot.title || '—'}</p> : null}
      {state.error ? <p role="alert">{state.error}</p> : null}
    </main>
  );
}
