// Asks for a restart when the package database holds a newer version than the one running. "Позже"
// puts off that installed version only; a later one asks again.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Badge, Button } from '@quor/ui';
import type { InvokeOption } from '../shell/services/bridge';
import { readStorage, writeStorage } from '../shell/services/storage';
import {
  RESTART_DISMISSED_KEY,
  RESTART_FOCUS_MIN_MS,
  RESTART_POLL_MS,
  readInstalledUpdateState,
  relaunchApplication,
  type RestartNoticeState,
} from './restartState';
import './bannerStyle';

export function RestartNotice({ invokeImpl }: { invokeImpl?: InvokeOption['invoke'] } = {}) {
  const options: InvokeOption | undefined = invokeImpl === undefined ? undefined : { invoke: invokeImpl };
  const optionsRef = useRef(options);
  optionsRef.current = options;
  const [state, setState] = useState<RestartNoticeState>({ kind: 'unknown' });
  const [putOff, setPutOff] = useState<string | null>(() => readStorage(RESTART_DISMISSED_KEY)?.trim() || null);
  const [error, setError] = useState<string | null>(null);
  const lastQuery = useRef(0);

  const query = useCallback((alive: () => boolean) => {
    lastQuery.current = Date.now();
    void readInstalledUpdateState(optionsRef.current).then((next) => {
      if (alive()) setState(next);
    });
  }, []);

  useEffect(() => {
    let mounted = true;
    const alive = () => mounted;
    query(alive);
    const poll = setInterval(() => query(alive), RESTART_POLL_MS);
    const onFocus = () => {
      if (Date.now() - lastQuery.current >= RESTART_FOCUS_MIN_MS) query(alive);
    };
    window.addEventListener('focus', onFocus);
    return () => {
      mounted = false;
      clearInterval(poll);
      window.removeEventListener('focus', onFocus);
    };
  }, [query]);

  const installed = state.kind === 'restart-needed' ? state.installed : null;
  useEffect(() => setError(null), [installed]);

  if (state.kind !== 'restart-needed' || state.installed === putOff) return null;

  const restart = async () => {
    setError(null);
    const result = await relaunchApplication(optionsRef.current);
    if (!result.ok) setError(result.message);
  };
  const later = () => {
    writeStorage(RESTART_DISMISSED_KEY, state.installed);
    setPutOff(state.installed);
  };

  return (
    <div
      className="update-banner restart-notice"
      data-testid="restart-notice"
      role="status"
      aria-live="polite"
      data-source={state.source}
      data-installed={state.installed}
    >
      <div className="update-banner-head">
        <Badge variant="warning">Требуется перезапуск</Badge>
      </div>
      <p className="update-banner-body">{`Установлена версия ${state.installed}, приложение работает на ${state.running}. Перезапустите, чтобы применить обновление.`}</p>
      {error ? (
        <p className="update-banner-body restart-notice-error" role="alert" data-testid="restart-notice-error">
          {error}
        </p>
      ) : null}
      <div className="update-banner-actions">
        <Button
          size="sm"
          variant="primary"
          aria-label="Перезапустить"
          title="Перезапустить"
          onClick={() => void restart()}
        >
          Рестарт
        </Button>
        <Button size="sm" variant="secondary" onClick={later}>
          Позже
        </Button>
      </div>
    </div>
  );
}
