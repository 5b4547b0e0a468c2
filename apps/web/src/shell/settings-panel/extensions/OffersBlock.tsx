// The daemon's install offers: what it would install or update once the user agrees.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Badge, Button } from '@quor/ui';
import {
  answerMarketOffer,
  listMarketOffers,
  neededKeys,
  neededKeysNote,
  offerLaunchText,
  offerReasonText,
  startOfferedServer,
  type MarketOffer,
} from '../../../daemon/extensionClients';
import { errorMessage } from '../../../values';
import { Changelog, KIND_LABELS, type Outcome } from './shared';

async function answerText(offer: MarketOffer, accept: boolean): Promise<string> {
  const answer = await answerMarketOffer(offer.id, accept);
  if (!accept) return 'Предложение отклонено — больше не появится';
  if (offer.kind === 'mcp' && answer.serverName) {
    let text: string;
    try {
      text = await startOfferedServer(answer.serverName);
    } catch (error) {
      text = `Установлено, но сервер не запущен: ${errorMessage(error)}`;
    }
    return answer.envKeys.length > 0 ? `${text}. Нужны значения: ${answer.envKeys.join(', ')}.` : text;
  }
  return offer.reason === 'launch_changed' ? `Обновлено до v${offer.version}` : 'Установлено';
}

/** `generation` changes ask for a fresh read; `onAnswered` reloads the tab's own lists. */
export function OffersBlock({ generation, onAnswered }: { generation: number; onAnswered: () => void }) {
  const [offers, setOffers] = useState<MarketOffer[]>([]);
  const [outcomes, setOutcomes] = useState<Record<string, Outcome & { name: string }>>({});
  const [busy, setBusy] = useState<string | null>(null);
  const mounted = useRef(true);
  const answering = useRef(false);

  const read = useCallback(() => {
    const controller = new AbortController();
    listMarketOffers(controller.signal).then(
      (got) => mounted.current && setOffers(got.offers),
      // A daemon without offers simply shows none.
      () => mounted.current && setOffers([]),
    );
    return controller;
  }, []);

  useEffect(() => {
    mounted.current = true;
    const controller = read();
    return () => {
      mounted.current = false;
      controller.abort();
    };
  }, [read, generation]);

  const answer = async (offer: MarketOffer, accept: boolean) => {
    if (answering.current) return;
    answering.current = true;
    setBusy(offer.id);
    let outcome: Outcome;
    try {
      outcome = { tone: 'success', text: await answerText(offer, accept) };
    } catch (error) {
      outcome = { tone: 'error', text: errorMessage(error) || 'Не удалось выполнить запрос' };
    }
    answering.current = false;
    if (!mounted.current) return;
    setBusy(null);
    setOutcomes((all) => ({ ...all, [offer.id]: { ...outcome, name: offer.displayName } }));
    read();
    onAnswered();
  };

  const listed = new Set(offers.map((o) => o.id));
  const gone = Object.entries(outcomes).filter(([id]) => !listed.has(id));
  if (offers.length === 0 && gone.length === 0) return null;

  return (
    <section className="quor-ext-offers" aria-label="Предложения установки">
      <h3 className="quor-ext-offers__title">Предложения установки</h3>
      <div className="quor-ext-label">Ждут вашего согласия</div>
      <ul className="quor-ext-rows">
        {offers.map((offer) => {
          const launch = offerLaunchText(offer.launch);
          const keys = neededKeys(offer.launch);
          const outcome = outcomes[offer.id];
          return (
            <li key={offer.id} className="quor-ext-row" data-offer={offer.id}>
              <div className="quor-ext-row__main">
                <span title={offer.id}>{offer.displayName}</span>
                <Badge>{KIND_LABELS[offer.kind]}</Badge>
                <span className="quor-ext-meta">{`v${offer.version}`}</span>
              </div>
              <p className="quor-settings-note">{offerReasonText(offer)}</p>
              {offer.description ? <p className="quor-settings-help">{offer.description}</p> : null}
              {launch ? (
                <p className="quor-settings-help">
                  {offer.launch?.transport === 'http' ? 'Подключается к' : 'Будет запущено'} <code>{launch}</code>
                </p>
              ) : null}
              {keys.length > 0 ? <p className="quor-settings-note">{`${neededKeysNote(keys)}.`}</p> : null}
              <Changelog version={offer.version} text={offer.changelog} />
              {outcome ? (
                <p
                  className={`quor-ext-outcome quor-ext-outcome--${outcome.tone}`}
                  role={outcome.tone === 'error' ? 'alert' : 'status'}
                >
                  {outcome.text}
                </p>
              ) : null}
              <div className="quor-ext-row__actions">
                <Button
                  size="sm"
                  variant="primary"
                  disabled={busy !== null}
                  loading={busy === offer.id}
                  onClick={() => void answer(offer, true)}
                >
                  {busy === offer.id ? 'Установка…' : offer.reason === 'launch_changed' ? 'Обновить' : 'Установить'}
                </Button>
                <Button size="sm" variant="ghost" disabled={busy !== null} onClick={() => void answer(offer, false)}>
                  Отказаться
                </Button>
              </div>
            </li>
          );
        })}
      </ul>
      {gone.map(([id, outcome]) => (
        <p key={id} className={`quor-ext-outcome quor-ext-outcome--${outcome.tone}`}>
          {`${outcome.name}: ${outcome.text}`}
        </p>
      ))}
    </section>
  );
}
