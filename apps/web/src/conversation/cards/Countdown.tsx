import { formatQuestionCountdown, isExpired } from './cardText';

export function Countdown({
  expiresAt,
  now,
  noDeadline = false,
}: {
  expiresAt?: number;
  now: number;
  noDeadline?: boolean;
}) {
  if (noDeadline) {
    return (
      <span className="decision-countdown" data-status="open" title="Запуск ждёт ответа без срока">
        без срока
      </span>
    );
  }
  if (typeof expiresAt !== 'number') return null;
  const expired = isExpired(expiresAt, now);
  return (
    <span
      className="decision-countdown"
      data-status={expired ? 'expired' : 'running'}
      title="Сколько вопрос остаётся в силе"
    >
      {expired ? 'истёк' : `осталось ${formatQuestionCountdown(expiresAt, now)}`}
    </span>
  );
}

export interface CardPosition {
  index: number;
  total: number;
}
