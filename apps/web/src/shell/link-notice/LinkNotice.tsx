// The notice for a link that did not open: what happened and the address, selectable and copyable, so the
// user can open it in a browser by hand.
import { useEffect, useState } from 'react';
import { Badge, Button, installStyle } from '@quor/ui';
import { copyText } from '../../conversation/markdown/copyText';
import { onUnopenedLink } from '../services/linkNotice';
import '../../updates/bannerStyle';

installStyle(
  'LinkNotice:STYLES',
  `@layer legacy {
  .update-banner.link-notice { top: auto; bottom: 16px; right: auto; left: 16px; }
  .link-notice-error { color: var(--bad); }
}`,
);

export const LINK_NOTICE_TEXTS = {
  badge: 'Ссылка не открылась',
  body: 'Не удалось открыть ссылку: на этом компьютере не нашлось браузера или программы для неё. Скопируйте адрес и откройте его вручную.',
  copy: 'Копировать адрес',
  copied: 'Скопировано',
  close: 'Закрыть',
} as const;

export function LinkNotice() {
  const [url, setUrl] = useState<string | null>(null);
  const [copy, setCopy] = useState<{ ok: boolean; error?: string } | null>(null);

  useEffect(
    () =>
      onUnopenedLink((next) => {
        setUrl(next);
        setCopy(null);
      }),
    [],
  );

  if (url === null) return null;

  return (
    <div className="update-banner link-notice" data-testid="link-notice" role="alert">
      <div className="update-banner-head">
        <Badge variant="warning">{LINK_NOTICE_TEXTS.badge}</Badge>
      </div>
      <p className="update-banner-body">{LINK_NOTICE_TEXTS.body}</p>
      <pre className="update-banner-command" data-testid="link-notice-address" aria-label="Адрес ссылки">
        {url}
      </pre>
      {copy && !copy.ok ? (
        <p className="update-banner-body link-notice-error" role="alert">
          {copy.error}
        </p>
      ) : null}
      <div className="update-banner-actions">
        <Button size="sm" variant="primary" onClick={() => void copyText(url).then(setCopy)}>
          {copy?.ok ? LINK_NOTICE_TEXTS.copied : LINK_NOTICE_TEXTS.copy}
        </Button>
        <Button size="sm" variant="secondary" onClick={() => setUrl(null)}>
          {LINK_NOTICE_TEXTS.close}
        </Button>
      </div>
    </div>
  );
}
