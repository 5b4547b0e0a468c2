// The providers section: own OpenAI-compatible endpoints with their keys and model lists, the account's
// models, the choice to remember keys on this device, and the web-search provider.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Badge, Button, LoadingPlaceholder, Switch } from '@quor/ui';
import { isSignedIn } from '../../services/api/vendor';
import { PROVIDER_PRESETS } from '../../../engine/agents/presets';
import { providerKeyLost, providerNeedsKey, splitCatalogErrors, uniqueTrimmed } from '../../app-state/catalog';
import { useActions, useJournal, useSettings } from '../../app-state/contexts';
import { itemFromCatalogEntry } from '../../model-picker';
import type { ProviderKeyStatus, ProviderRecord } from '../../services/settings/types';
import { Note, PreferenceRow, SectionHeader, SettingsCard } from '../layout';
import { messageOf, usePanelDeps } from '../panelDeps';
import { NextModelRow, ProviderCard } from './ProviderCard';
import { normalizeProviderBaseUrl } from '../../services/api/providerClient';
import {
  KIND_TITLES,
  NEEDS_KEY_TEXT,
  SERVICE,
  catalogProblems,
  draftDiffers,
  emptyProvidersNote,
  fetchFailureMessage,
  mergeFetchedModels,
  modelsCount,
  newCustomDraft,
  shouldFetchBeforeSave,
} from './providerLogic';
import { WebSearchCard } from './WebSearchCard';

const UNSAVED = 'Есть несохранённые изменения';
const KEY_LOST_TEXT =
  'Ключ хранился только в памяти и пропал после перезапуска — введите его заново в поле «API key» и нажмите «Сохранить».';

type TextMap = Record<string, string | null>;

function rememberNote(status: ProviderKeyStatus, on: boolean): string {
  if (!status.durable) return 'Этот профиль не умеет сохранять ключи: настройка действует только до перезапуска.';
  if (on)
    return status.persisted > 0
      ? `На этом устройстве сохранено ключей: ${status.persisted}.`
      : 'Включено: введённый ключ будет записан при нажатии «Сохранить».';
  return 'Ключи не сохраняются на устройстве: они живут только в памяти этой сессии.';
}

/** The ids that came from the provider's /models, the earlier ones kept. */
const listedIds = (draft: ProviderRecord, fetched: readonly string[]): string[] =>
  uniqueTrimmed([...(draft.listed_models ?? []), ...fetched]);

export function ProvidersSection() {
  const { store, listModelIds, uuid } = usePanelDeps();
  const config = store.config;
  const hub = useSettings();
  const actions = useActions();
  const { streaming } = useJournal();
  const remember = hub.settings.remember_provider_keys === true;
  const signedIn = hub.authMode === 'account' || isSignedIn();

  const [drafts, setDrafts] = useState<ProviderRecord[]>(() => store.listProviders());
  const touched = useRef(new Set<string>());
  const [errors, setErrors] = useState<TextMap>({});
  const [statuses, setStatuses] = useState<TextMap>({});
  const [fetchingId, setFetchingId] = useState<string | null>(null);
  const [keyStatus, setKeyStatus] = useState<ProviderKeyStatus>(() => config.providerSecretStatus());
  const [rememberMessage, setRememberMessage] = useState<string | null>(null);
  const alive = useRef(true);
  const draftsRef = useRef(drafts);
  draftsRef.current = drafts;

  useEffect(() => {
    alive.current = true;
    // Remembered keys arrive from the keyring after start-up: drafts the user has not touched take them.
    void store.listProvidersWhenReady().then((ready) => {
      if (!alive.current) return;
      setDrafts((prev) => prev.map((d) => (touched.current.has(d.id) ? d : (ready.find((r) => r.id === d.id) ?? d))));
      setKeyStatus(config.providerSecretStatus());
    });
    return () => {
      alive.current = false;
    };
  }, [store, config]);

  const setError = (id: string, text: string | null) => setErrors((prev) => ({ ...prev, [id]: text }));
  const setStatus = (id: string, text: string | null) => setStatuses((prev) => ({ ...prev, [id]: text }));
  const replaceDraft = (record: ProviderRecord) =>
    setDrafts((prev) => prev.map((d) => (d.id === record.id ? record : d)));
  const storedRecord = (id: string) => store.listProviders().find((p) => p.id === id);
  const refreshKeyStatus = () => setKeyStatus(config.providerSecretStatus());

  const problems = useMemo(() => catalogProblems(hub.modelCatalogError), [hub.modelCatalogError]);
  const localItems = useMemo(() => splitCatalogErrors(problems.local.join(' · ')), [problems]);
  const serviceModels = useMemo(() => hub.models.filter((m) => !m.provider_id), [hub.models]);
  const serviceItems = useMemo(() => serviceModels.map(itemFromCatalogEntry), [serviceModels]);
  const loading = hub.modelCatalogLoading;
  const serviceFailed = problems.kind !== null && problems.kind !== 'signin';

  const edit = (id: string, patch: Partial<ProviderRecord>) => {
    touched.current.add(id);
    setDrafts((prev) => prev.map((d) => (d.id === id ? { ...d, ...patch } : d)));
    setStatus(id, UNSAVED);
    setError(id, null);
  };

  const addDraft = (draft: ProviderRecord) => {
    touched.current.add(draft.id);
    setDrafts((prev) => (prev.some((d) => d.id === draft.id) ? prev : [...prev, draft]));
  };

  /** The provider's ids, refusing at once when a preset needs a key it does not have. */
  const fetchIds = async (draft: ProviderRecord): Promise<string[]> => {
    if (providerNeedsKey(draft)) throw new Error(NEEDS_KEY_TEXT);
    return listModelIds(draft);
  };
  const failureText = (error: unknown, draft: ProviderRecord) =>
    messageOf(error) === NEEDS_KEY_TEXT
      ? NEEDS_KEY_TEXT
      : fetchFailureMessage(error, draft, draft.api_key.trim() !== '', remember);

  const persist = (draft: ProviderRecord): ProviderRecord => {
    const record = config.updateProvider({ ...draft, base_url: normalizeProviderBaseUrl(draft.base_url) });
    touched.current.delete(record.id);
    replaceDraft(record);
    refreshKeyStatus();
    return record;
  };

  const save = async (id: string) => {
    const draft = draftsRef.current.find((d) => d.id === id);
    if (!draft) return;
    setError(id, null);
    try {
      if (draft.name.trim() === '') throw new Error('Укажите имя провайдера');
      let working = draft;
      let summary: string | null = null;
      let fetchError: string | null = null;
      if (shouldFetchBeforeSave(draft, storedRecord(id))) {
        setFetchingId(id);
        try {
          const ids = await fetchIds(draft);
          const merge = mergeFetchedModels(draft.configured_models, ids);
          working = { ...draft, configured_models: merge.merged, listed_models: listedIds(draft, ids) };
          summary = merge.summary;
        } catch (error) {
          fetchError = failureText(error, draft);
        } finally {
          if (alive.current) setFetchingId(null);
        }
      }
      if (!alive.current) return;
      const record = persist(working);
      const base =
        remember && record.api_key !== ''
          ? 'Настройки сохранены, ключ записан на этом устройстве'
          : 'Настройки сохранены';
      setStatus(id, summary ? `${base}. ${summary}` : base);
      if (fetchError) setError(id, `Настройки сохранены, но список моделей не получен. ${fetchError}`);
      void actions.refreshProviders();
    } catch (error) {
      setError(id, messageOf(error) || 'Не удалось сохранить настройки');
    }
  };

  const fetchModels = async (id: string) => {
    const draft = draftsRef.current.find((d) => d.id === id);
    if (!draft || fetchingId !== null) return;
    setError(id, null);
    setStatus(id, null);
    setFetchingId(id);
    let ids: string[];
    try {
      ids = await fetchIds(draft);
    } catch (error) {
      if (!alive.current) return;
      setFetchingId(null);
      setError(id, failureText(error, draft));
      return;
    }
    if (!alive.current) return;
    setFetchingId(null);
    const current = draftsRef.current.find((d) => d.id === id) ?? draft;
    const merge = mergeFetchedModels(current.configured_models, ids);
    const differs = draftDiffers(current, storedRecord(id));
    if (merge.added.length === 0) {
      setStatus(id, differs ? `${merge.summary} Другие изменения не сохранены — нажмите «Сохранить».` : merge.summary);
      return;
    }
    const next = { ...current, configured_models: merge.merged, listed_models: listedIds(current, ids) };
    try {
      persist(next);
      setStatus(id, `${merge.summary} ${differs ? 'Список и настройки сохранены.' : 'Список сохранён.'}`);
      void actions.refreshProviders();
    } catch (error) {
      replaceDraft(next);
      setStatus(id, merge.summary);
      setError(id, `Список не сохранён: ${messageOf(error) || 'ошибка сохранения'}`);
    }
  };

  const removeProvider = (id: string) => {
    config.removeProvider(id);
    touched.current.delete(id);
    setDrafts((prev) => prev.filter((d) => d.id !== id));
    refreshKeyStatus();
    void actions.refreshProviders();
  };

  const [searchRevision, setSearchRevision] = useState(0);
  const toggleRemember = useCallback(
    (on: boolean) => {
      config.setProviderKeyPersistence(on);
      actions.updateSettings({ remember_provider_keys: on });
      config.searchPersistenceChanged(on);
      setSearchRevision((n) => n + 1);
      setKeyStatus(config.providerSecretStatus());
      setRememberMessage(
        on
          ? 'Включено. Нажмите «Сохранить» у каждого провайдера, чтобы его ключ был записан на этом устройстве.'
          : 'Выключено. Сохранённые на устройстве ключи удалены; введённые в этой сессии продолжают работать до перезапуска.',
      );
    },
    [config, actions],
  );

  const empty = emptyProvidersNote({ loading, problems, serviceModels: serviceModels.length, signedIn });

  return (
    <div className="quor-settings-section" data-section="providers">
      <SectionHeader title="Провайдеры" description="Свои OpenAI-совместимые API, модели аккаунта и ключ веб-поиска." />
      <p className="quor-settings-intro">
        {signedIn ? 'Свой API доступен и при входе в аккаунт. ' : 'Вход в аккаунт не нужен. '}
        Подключите OpenAI-совместимый API, сохраните настройки и выберите его модель в чате. Ключ отправляется только по
        указанному Base URL. По умолчанию он живёт в памяти до перезапуска — сохранить его на этом устройстве можно
        только явным переключателем ниже.
      </p>

      <SettingsCard>
        <PreferenceRow
          label="Запомнить ключ на этом устройстве"
          description={
            remember
              ? 'Ключ BYOK будет храниться локально в хранилище приложения на этом устройстве и останется доступен тому, кто получит доступ к этому профилю или к этой машине. Включайте это только на своём личном компьютере.'
              : 'Выключено: ключ живёт только в памяти этой сессии и после перезапуска приложения его придётся ввести заново.'
          }
          control={({ labelId, descriptionId }) => (
            <Switch
              checked={remember}
              onChange={toggleRemember}
              aria-labelledby={labelId}
              aria-describedby={descriptionId}
            />
          )}
        />
        <Note>{rememberNote(keyStatus, remember)}</Note>
        {rememberMessage ? <Note tone="status">{rememberMessage}</Note> : null}
      </SettingsCard>

      {localItems.length > 0 ? (
        <ul className="quor-settings-problems" aria-label="Почему каталог моделей не получен">
          {localItems.map((item) => (
            <li key={item.detail} role="alert" className="quor-settings-problem">
              <strong>{item.label}</strong> {item.detail}
            </li>
          ))}
        </ul>
      ) : null}

      <div className="quor-provider-add" role="group" aria-label="Добавить провайдера">
        <Button variant="secondary" size="sm" onClick={() => addDraft(newCustomDraft(uuid))}>
          + Свой API
        </Button>
        {PROVIDER_PRESETS.map((preset) => {
          const present = drafts.some((d) => d.id === preset.id);
          return (
            <Button
              key={preset.id}
              variant="secondary"
              size="sm"
              disabled={present}
              onClick={() =>
                addDraft({
                  id: preset.id,
                  name: preset.name,
                  base_url: preset.base_url,
                  api_key: '',
                  enabled: true,
                  models: [],
                  configured_models: [],
                  wire_api: 'auto',
                })
              }
            >
              {present ? `✓ ${preset.name}` : `+ ${preset.name}`}
            </Button>
          );
        })}
      </div>

      {signedIn ? (
        <SettingsCard
          title={
            <>
              {SERVICE} <span className="quor-settings-card__subtitle">модели предоставляет аккаунт сервиса</span>
            </>
          }
          aside={
            loading ? (
              <span>Загружаем каталог…</span>
            ) : (
              <Badge>
                {serviceFailed
                  ? 'нет данных'
                  : serviceModels.length > 0
                    ? modelsCount(serviceModels.length)
                    : 'каталог пуст'}
              </Badge>
            )
          }
        >
          <Note tone={serviceFailed && !loading ? 'alert' : 'status'}>
            {loading
              ? 'Обновляем каталог моделей аккаунта…'
              : problems.kind !== null && problems.service
                ? `${KIND_TITLES[problems.kind]}. ${problems.service}`
                : serviceModels.length > 0
                  ? `Модели аккаунта загружены: ${modelsCount(serviceModels.length)}.`
                  : 'Сервис вернул пустой каталог моделей для этого аккаунта.'}
          </Note>
          <Button variant="secondary" size="sm" disabled={loading} onClick={() => void actions.refreshProviders()}>
            {loading ? 'Обновление…' : 'Обновить каталог'}
          </Button>
          {loading && serviceItems.length === 0 ? (
            <LoadingPlaceholder shape="lines" count={3} label="Загружаем список моделей…" />
          ) : null}
          {serviceItems.length > 0 ? (
            <NextModelRow
              items={serviceItems}
              selected={hub.selectedModel}
              onSelect={(id) => actions.setSelectedModel(id)}
              placeholder="Выбрать модель сервиса…"
              ariaLabel={`Использовать модель сервиса ${SERVICE}`}
              listLabel={`Доступные модели сервиса ${SERVICE}`}
              disabled={streaming}
            />
          ) : null}
        </SettingsCard>
      ) : null}

      {drafts.length === 0 ? (
        <div className={`quor-settings-empty quor-settings-empty--${empty.tone}`}>
          <p>{empty.text}</p>
          {!signedIn ? (
            <>
              <Button variant="secondary" size="sm" disabled={loading} onClick={() => void actions.refreshProviders()}>
                Обновить каталог
              </Button>
              {loading ? <LoadingPlaceholder shape="lines" count={2} label="Загружаем каталог моделей…" /> : null}
            </>
          ) : null}
        </div>
      ) : (
        drafts.map((draft) => (
          <ProviderCard
            key={draft.id}
            draft={draft}
            error={errors[draft.id] || (providerKeyLost(draft) ? KEY_LOST_TEXT : null)}
            status={statuses[draft.id] ?? null}
            fetching={fetchingId === draft.id}
            anyFetching={fetchingId !== null}
            catalogLoading={loading}
            streaming={streaming}
            models={hub.models}
            selectedModel={hub.selectedModel}
            onEdit={(patch) => edit(draft.id, patch)}
            onSave={() => void save(draft.id)}
            onFetch={() => void fetchModels(draft.id)}
            onRemove={() => removeProvider(draft.id)}
            onSelectModel={(id) => {
              actions.setSelectedModel(id);
              setStatus(draft.id, 'Модель выбрана для следующего запроса');
            }}
          />
        ))
      )}

      <WebSearchCard revision={searchRevision} remember={remember} />
    </div>
  );
}
