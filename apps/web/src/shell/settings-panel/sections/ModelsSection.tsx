// The models section: the model, preset, priority and work mode new sessions start with.
import { useMemo } from 'react';
import { SegmentedControl, Switch } from '@quor/ui';
import { useActions, useSettings } from '../../app-state/contexts';
import type { AgentRunMode, Priority } from '../../app-state/slots';
import { ModelPicker, itemFromCatalogEntry } from '../../model-picker';
import { PreferenceRow, SectionHeader, SettingsCard } from '../layout';
import { catalogProblems, defaultModelPickerState } from '../providers/providerLogic';

const PRESETS = [
  { value: 'fast', label: 'Быстрый' },
  { value: 'balanced', label: 'Баланс' },
  { value: 'max', label: 'Максимум' },
] as const;
const PRIORITIES: { value: Priority; label: string }[] = [
  { value: 'low', label: 'Низкий' },
  { value: 'normal', label: 'Обычный' },
  { value: 'high', label: 'Высокий' },
];
const MODES: { value: AgentRunMode; label: string }[] = [
  { value: 'standard', label: 'Работа' },
  { value: 'plan', label: 'План' },
  { value: 'ask', label: 'Вопрос' },
];

const CONTEXT_FORMAT = new Intl.NumberFormat('ru-RU');

export function ModelsSection({ onShowProviders }: { onShowProviders: () => void }) {
  const hub = useSettings();
  const actions = useActions();
  const { settings } = hub;
  const items = useMemo(() => hub.models.map(itemFromCatalogEntry), [hub.models]);
  const problems = useMemo(() => catalogProblems(hub.modelCatalogError), [hub.modelCatalogError]);
  const picker = defaultModelPickerState({ loading: hub.modelCatalogLoading, problems, items: items.length });
  const offersProviders = picker.kind === 'failed' || picker.kind === 'guest';
  const current = hub.models.find((m) => m.id === settings.default_model);
  const window =
    typeof current?.context_window === 'number' && current.context_window > 0 ? current.context_window : null;
  const preset = PRESETS.some((p) => p.value === settings.agent_preset)
    ? (settings.agent_preset as (typeof PRESETS)[number]['value'])
    : 'balanced';

  return (
    <div className="quor-settings-section" data-section="models">
      <SectionHeader title="Модели" description="Модель, пресет и режим работы, с которыми начинаются новые сессии." />
      <SettingsCard>
        <PreferenceRow
          label="Модель по умолчанию"
          description="Используется для новых сессий"
          control={
            <ModelPicker
              items={items}
              value={settings.default_model}
              onSelect={(id) => actions.setSelectedModel(id)}
              placeholder="При запуске"
              clearLabel="При запуске"
              onClear={() => actions.clearDefaultModel()}
              ariaLabel="Модель по умолчанию"
              listLabel="Доступные модели"
              emptyLabel={picker.emptyLabel}
              busy={picker.busy}
              notice={picker.notice ? <p role={picker.role}>{picker.notice}</p> : undefined}
              emptyAction={
                offersProviders
                  ? { label: 'Провайдеры', description: 'Открыть раздел Провайдеры', onClick: onShowProviders }
                  : undefined
              }
              refresh={{
                content: 'Обновить каталог',
                onRefresh: () => void actions.refreshProviders(),
                disabled: hub.modelCatalogLoading,
              }}
              renderTrigger={({ buttonProps, label }) => (
                <button {...buttonProps} className="quor-settings-picker-trigger quor-motion quor-press">
                  <span>{label}</span>
                  <span aria-hidden="true">⌄</span>
                </button>
              )}
            />
          }
        />
        <PreferenceRow
          label="Окно контекста"
          description={
            current ? `Лимит модели ${current.display_name ?? current.id}` : 'Выберите модель, чтобы увидеть лимит'
          }
          control={
            <span
              className="quor-settings-mono"
              title={window !== null ? 'Лимит контекста из каталога моделей' : 'Провайдер не сообщил лимит контекста'}
            >
              {window !== null ? `${CONTEXT_FORMAT.format(window)} токенов` : 'Не сообщает провайдер'}
            </span>
          }
        />
        <PreferenceRow
          label="Агент-пресет"
          description="Баланс скорость/качество"
          control={({ labelId }) => (
            <SegmentedControl
              options={PRESETS}
              value={preset}
              aria-labelledby={labelId}
              onChange={(v) => actions.updateSettings({ agent_preset: v })}
            />
          )}
        />
        <PreferenceRow
          label="Приоритет по умолчанию"
          description="Как расходуется бюджет на шаг"
          control={({ labelId }) => (
            <SegmentedControl
              options={PRIORITIES}
              value={PRIORITIES.some((p) => p.value === settings.priority) ? (settings.priority as Priority) : 'normal'}
              aria-labelledby={labelId}
              onChange={(v) => actions.updateSettings({ priority: v })}
            />
          )}
        />
        <PreferenceRow
          label="Режим работы"
          description="Планирование и вопросы не смешиваются с доступом к файлам"
          control={({ labelId }) => (
            <SegmentedControl
              options={MODES}
              value={hub.mode}
              aria-labelledby={labelId}
              onChange={(v) => actions.setMode(v)}
            />
          )}
        />
        <PreferenceRow
          label="Продолжать после фоновых агентов"
          description="Когда последний фоновый субагент завершается, агент сам продолжает работу с его результатами: объединяет и проверяет то, что воркеры сделали. Продолжений на один ход — не больше трёх; «Остановить», смена сессии или проекта и новое сообщение отменяют автопродолжение. Если выключено, приложение честно сообщает, что результаты готовы, и ждёт вашего сообщения."
          control={({ labelId, descriptionId }) => (
            <Switch
              checked={settings.auto_continue_after_background !== false}
              aria-labelledby={labelId}
              aria-describedby={descriptionId}
              onChange={(on) => actions.updateSettings({ auto_continue_after_background: on })}
            />
          )}
        />
      </SettingsCard>
    </div>
  );
}
