// The web-search provider of the agent's web tools, with its key or instance address.
import { useEffect, useState } from 'react';
import { Button, Select } from '@quor/ui';
import type { SearchConfigDraft, SearchConfigStatus, SearchProviderId } from '../../services/settings/types';
import { Note, PrivateField, SettingsCard } from '../layout';
import { usePanelDeps } from '../panelDeps';
import { searchConfigStateText } from './providerLogic';
import { nativeSearchState, type NativeSearch } from '../../../daemon/searchProbe';

const PROVIDERS: { value: SearchProviderId; label: string }[] = [
  { value: 'native', label: 'Встроенный' },
  { value: 'jina', label: 'Jina' },
  { value: 'searxng', label: 'SearXNG' },
  { value: 'brave', label: 'Brave' },
];

/** What each provider but the built-in one takes: its key, or for SearXNG the instance's address. */
const FIELDS: Partial<Record<SearchProviderId, { label: string; placeholder: string; type?: 'url' }>> = {
  jina: { label: 'Jina API key', placeholder: 'Ключ из jina.ai/api-dashboard' },
  searxng: {
    type: 'url',
    label: 'SearXNG URL',
    placeholder: 'http://127.0.0.1:8888 (локальный Docker или свой инстанс)',
  },
  brave: { label: 'API key Brave Search', placeholder: 'Ключ из api-dashboard.search.brave.com' },
};

function inputFor(status: SearchConfigStatus): string {
  return status.provider === 'searxng' ? status.searxngUrl : '';
}

function draftOf(provider: SearchProviderId, value: string): SearchConfigDraft {
  if (provider === 'jina') return { jinaKey: value };
  if (provider === 'searxng') return { searxngUrl: value };
  return { braveKey: value };
}

/** `revision` changes when the remember setting moved the values, so the status is read again. */
export function WebSearchCard({ revision, remember }: { revision: number; remember: boolean }) {
  const { store } = usePanelDeps();
  const config = store.config;
  const [status, setStatus] = useState<SearchConfigStatus>(() => config.searchConfigStatus());
  const [input, setInput] = useState(() => inputFor(config.searchConfigStatus()));

  useEffect(() => {
    setStatus(config.searchConfigStatus());
  }, [config, revision]);

  const [native, setNative] = useState<NativeSearch>('unknown');
  useEffect(() => {
    let live = true;
    void nativeSearchState().then((state) => live && setNative(state));
    return () => {
      live = false;
    };
  }, []);
  const noNative = native === 'missing';

  const provider = status.provider;
  const isUrl = provider === 'searxng';
  const field = FIELDS[provider];
  const present = provider === 'searxng' ? status.searxngPresent : status.present;

  const choose = (next: SearchProviderId) => {
    const saved = config.saveSearchConfig({ provider: next });
    setStatus(saved);
    setInput(inputFor(saved));
  };
  const save = () => {
    setStatus(config.saveSearchConfig(draftOf(provider, input)));
    if (provider !== 'searxng') setInput('');
  };
  const clear = () => {
    setInput('');
    setStatus(config.saveSearchConfig(draftOf(provider, '')));
  };

  return (
    <SettingsCard
      label="Веб-поиск"
      title={
        <>
          Веб-поиск{' '}
          <span className="quor-settings-card__subtitle">
            {noNative
              ? 'В этом демоне нет собственного поиска: выберите Brave, SearXNG или Jina и укажите ключ или адрес — ключ передаётся только локальному демону.'
              : 'Встроенный поиск (SearXNG + Jina) работает автоматически без ключа. При желании укажите свой SearXNG, Jina API или Brave — ключ передаётся только локальному демону.'}
          </span>
        </>
      }
    >
      <div className="quor-search-config">
        <label className="quor-field">
          <span className="quor-field__label">Провайдер поиска</span>
          <Select
            value={provider}
            options={PROVIDERS}
            ariaLabel="Провайдер веб-поиска"
            onChange={(v) => choose(v as SearchProviderId)}
          />
        </label>
        {field ? (
          <PrivateField
            key={provider}
            type={field.type}
            label={field.label}
            placeholder={field.placeholder}
            value={input}
            onChange={setInput}
          />
        ) : null}
        {provider === 'searxng' ? (
          <p className="quor-settings-help">Укажите адрес инстанса SearXNG с включённым JSON API.</p>
        ) : null}
      </div>
      <Note tone="status">{searchConfigStateText(status, remember, noNative)}</Note>
      {provider !== 'native' ? (
        <div className="quor-search-config__actions">
          <Button variant="primary" size="sm" disabled={input.trim() === ''} onClick={save}>
            {isUrl ? 'Сохранить URL' : 'Сохранить ключ'}
          </Button>
          <Button variant="ghost" size="sm" disabled={!present} onClick={clear}>
            {isUrl ? 'Очистить URL' : 'Удалить ключ'}
          </Button>
        </div>
      ) : null}
    </SettingsCard>
  );
}
