// The access section: the default permission preset, the access mode and approval switch on their own,
// and the commands always allowed in the current project.
import { useState } from 'react';
import { Button, Switch } from '@quor/ui';
import { useActions, useSettings } from '../../app-state/contexts';
import { ACCESS_MODES, FullAccessConfirm, type AccessMode } from '../../model-picker';
import { PreferenceRow, SectionHeader, SettingsCard } from '../layout';
import {
  PERMISSION_PRESETS,
  presetIdFor,
  presetSettingsPatch,
  settingsToPermission,
  type PermissionPreset,
} from '../../../engine/tools/policy';

const MODE_LABELS: Record<AccessMode, string> = {
  read_only: 'Read-Only',
  workspace_write: 'Workspace Work',
  full_access: 'Full Access',
};

/** One choice of a group: pressed when it is the current one, marked with a warning when it gives full access. */
function Choice({
  label,
  description,
  meta,
  full,
  active,
  onChoose,
}: {
  label: string;
  description: string;
  meta?: string;
  full: boolean;
  active: boolean;
  onChoose: () => void;
}) {
  return (
    <button
      type="button"
      className={active ? 'quor-choice is-active' : 'quor-choice'}
      aria-pressed={active}
      title={description}
      onClick={onChoose}
    >
      <span className="quor-choice__label">{full ? `⚠ ${label}` : label}</span>
      <span className="quor-choice__description">{description}</span>
      {meta ? <span className="quor-choice__meta">{meta}</span> : null}
    </button>
  );
}

type Pending = { kind: 'preset'; preset: PermissionPreset } | { kind: 'mode' } | null;

export function AccessSection() {
  const hub = useSettings();
  const actions = useActions();
  const policy = settingsToPermission(hub.settings);
  const current = presetIdFor(policy);
  const [pending, setPending] = useState<Pending>(null);
  const workspace = hub.workspaces.find((w) => w.id === hub.currentWorkspaceId);

  const apply = (preset: PermissionPreset) => {
    const patch = presetSettingsPatch(preset.id, settingsToPermission(hub.settings));
    if (Object.keys(patch).length > 0) actions.updateSettings({ ...patch });
  };
  const choosePreset = (preset: PermissionPreset) => {
    if (preset.accessMode === 'full_access' && policy.accessMode !== 'full_access')
      setPending({ kind: 'preset', preset });
    else apply(preset);
  };
  const chooseMode = (mode: AccessMode) => {
    if (mode === 'full_access') {
      if (policy.accessMode !== 'full_access') setPending({ kind: 'mode' });
      return;
    }
    if (mode !== policy.accessMode) actions.updateSettings({ access_mode: mode });
  };
  const confirm = () => {
    const waiting = pending;
    setPending(null);
    if (waiting?.kind === 'preset') apply(waiting.preset);
    else if (waiting?.kind === 'mode') actions.updateSettings({ access_mode: 'full_access' });
  };

  return (
    <div className="quor-settings-section" data-section="access">
      <SectionHeader title="Доступ" description="Что агент делает сам, а что — только после вашего подтверждения." />
      <SettingsCard title="Пресет разрешений по умолчанию">
        <p className="quor-settings-help">
          Один выбор применяет режим доступа и политику подтверждений вместе — для новых сессий и задач. Уже запущенная
          сессия сохраняет свои настройки.
        </p>
        <div className="quor-choice-group" role="group" aria-label="Пресет разрешений по умолчанию">
          {PERMISSION_PRESETS.map((preset) => (
            <Choice
              key={preset.id}
              label={preset.label}
              description={preset.description}
              meta={MODE_LABELS[preset.accessMode]}
              full={preset.accessMode === 'full_access'}
              active={preset.id === current}
              onChoose={() => choosePreset(preset)}
            />
          ))}
        </div>
        {current === 'custom' ? (
          <div className="quor-settings-dashed">
            <strong>особый набор</strong>
            <p>
              Текущее сочетание режима доступа и подтверждений не совпадает ни с одним пресетом. Это состояние только
              показывается: выбрать или сохранить «особый набор» нельзя — выберите пресет, чтобы вернуться к именованной
              комбинации.
            </p>
          </div>
        ) : null}
      </SettingsCard>

      <SettingsCard title="Отдельно: режим доступа и подтверждения">
        <p className="quor-settings-help">
          Эти два механизма самостоятельны: режим доступа задаёт технические границы, политика — необходимость
          подтверждения конкретного действия. Пресет выше пишет ровно эти же настройки, поэтому оба контроля остаются
          видны и действуют независимо.
        </p>
        <div className="quor-choice-group" role="group" aria-label="Режим доступа по умолчанию">
          {ACCESS_MODES.map((mode) => (
            <Choice
              key={mode.value}
              label={mode.label}
              description={mode.description}
              full={mode.value === 'full_access'}
              active={mode.value === policy.accessMode}
              onChoose={() => chooseMode(mode.value)}
            />
          ))}
        </div>
        <PreferenceRow
          label="Спрашивать подтверждение даже в Full Access"
          description="Full Access обычно выполняется без вопросов: включение режима и есть согласие. Включите, чтобы подтверждать каждую запись файла и каждую команду. Действует только в режиме full_access — Read-Only и Workspace Work не меняются."
          control={({ labelId, descriptionId }) => (
            <span className="quor-switch-row">
              <Switch
                checked={hub.settings.confirm_even_in_full_access === true}
                aria-labelledby={labelId}
                aria-describedby={descriptionId}
                onChange={(on) => actions.updateSettings({ confirm_even_in_full_access: on })}
              />
              <span>{hub.settings.confirm_even_in_full_access === true ? 'включено' : 'выключено'}</span>
            </span>
          )}
        />
        <p className="quor-settings-help">
          Режим можно изменить перед запуском новой задачи. Выбор Full Access сам является согласием: расширенные права
          заменяют прежние правила согласования, а переключатель выше возвращает подтверждения.
        </p>
      </SettingsCard>

      {hub.currentWorkspaceId ? (
        <SettingsCard
          title={`Разрешено всегда${workspace?.name ? ` в проекте «${workspace.name}»` : ' в этом проекте'}`}
        >
          {hub.projectAllowedCommands.length === 0 ? (
            <p className="quor-settings-help">
              Пока ничего. В карточке запроса агента есть «Разрешать всегда в этом проекте» — та же команда здесь потом
              выполняется без вопроса.
            </p>
          ) : (
            <ul className="quor-settings-commands" aria-label="Команды, разрешённые без подтверждения">
              {hub.projectAllowedCommands.map((command) => (
                <li key={command}>
                  <code>{command}</code>
                  <Button
                    variant="ghost"
                    size="sm"
                    aria-label={`Отозвать разрешение: ${command}`}
                    onClick={() => actions.revokeProjectCommand(command)}
                  >
                    Отозвать
                  </Button>
                </li>
              ))}
            </ul>
          )}
        </SettingsCard>
      ) : null}

      <FullAccessConfirm open={pending !== null} onCancel={() => setPending(null)} onConfirm={confirm} />
    </div>
  );
}
