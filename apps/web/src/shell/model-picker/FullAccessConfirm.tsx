// The one door into full access: an explicit consent that is cleared each time the dialog opens.
import { useEffect, useId, useState } from 'react';
import { Button, Dialog } from '@quor/ui';
import { shellModalStack } from '../panels/overlayStacks';
import './pickerStyles';

export const FULL_ACCESS_TEXT =
  'Full Access разрешает агенту писать файлы и выполнять произвольные команды, в том числе за пределами проекта, и дальше он делает это без каких-либо подтверждений: включение режима и есть ваше согласие, отдельных запросов на каждое действие не будет.';
export const FULL_ACCESS_UNDO =
  'Вернуть подтверждения можно в любой момент: Настройки → Доступ, «Спрашивать подтверждение даже в Full Access».';
export const FULL_ACCESS_CONSENT =
  'Соглашаюсь: агент будет писать файлы и выполнять команды без дополнительных подтверждений';

export function FullAccessConfirm({
  open,
  onCancel,
  onConfirm,
}: {
  open: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  const [agreed, setAgreed] = useState(false);
  const checkId = `quor-full-access-${useId()}`;
  useEffect(() => {
    if (open) setAgreed(false);
  }, [open]);
  return (
    <Dialog
      open={open}
      onClose={onCancel}
      title="Включить Full Access?"
      width={480}
      layer="nested"
      stack={shellModalStack}
    >
      <div className="quor-full-access">
        <p>{FULL_ACCESS_TEXT}</p>
        <p>{FULL_ACCESS_UNDO}</p>
        <label className="quor-full-access__consent" htmlFor={checkId}>
          <input
            id={checkId}
            type="checkbox"
            checked={agreed}
            onChange={(e) => setAgreed(e.target.checked)}
            data-autofocus=""
          />
          <span>{FULL_ACCESS_CONSENT}</span>
        </label>
        <div className="quor-full-access__actions">
          <Button variant="ghost" onClick={onCancel}>
            Отмена
          </Button>
          <Button
            variant="danger"
            aria-label="Включить Full Access"
            title="Включить Full Access"
            disabled={!agreed}
            onClick={onConfirm}
          >
            Включить
          </Button>
        </div>
      </div>
    </Dialog>
  );
}
