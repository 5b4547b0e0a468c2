// The editor of one agent profile: who it is, its budget, permissions, what a run offers, context, mode,
// invariants, the resulting prompt, and the profile as a project agent file. Nothing is stored before
// "Сохранить".
import { useEffect, useId, useMemo, useRef, useState, type ReactNode } from 'react';
import { Button, TextArea, TextField, useArmedConfirm } from '@quor/ui';
import { AGENTS_FOLDER, parseAgentFile, writeAgentFile } from '../../../engine/agents/agentFile';
import { agentSlug } from '../../../engine/agents/agents';
import { decisionOf } from '../../../engine/agents/profile';
import { capabilityBlock } from '../../../engine/prompt/capabilityBlock';
import {
  INVARIANTS_LIMIT,
  assembleSystemPrompt,
  checkInvariants,
  corePrompt,
} from '../../../engine/prompt/systemPrompt';
import { CAPABILITY_GROUPS } from '../../../engine/tools/catalog';
import type { ModelCatalogEntry } from '../../app-state/catalog';
import type {
  AccessModeSetting,
  AgentProfileSettings,
  AgentRecord,
  CapabilityDecision,
} from '../../services/settings/types';
import { Note, ShownText, useCopyLine } from '../layout';
import { BriefBlock } from './BriefBlock';
import {
  AGENTS_DIR,
  BUDGET_KEYS,
  agentFilePath,
  capitalised,
  nameRuleProblem,
  parseBudget,
  saveProblem,
  toolPreview,
  withBudget,
  withPermission,
  type BudgetKey,
} from './agentsLogic';

const MODE_LABELS: Record<AccessModeSetting, string> = {
  read_only: 'Read-Only',
  workspace_write: 'Workspace Work',
  full_access: 'Full Access',
};
const DECISION_TEXT: Record<CapabilityDecision, string> = {
  allow: 'разрешено',
  ask: 'спрашивать владельца перед каждым вызовом',
  deny: 'запрещено — инструмент не будет предложен модели',
};
const BUDGET_LABELS: Record<BudgetKey, string> = {
  maxSteps: 'Шагов за запуск',
  maxTokens: 'Токенов за запуск',
  maxSeconds: 'Секунд на запуск',
  maxChildren: 'Дочерних агентов',
};
const DELEGATION_TOOLS = CAPABILITY_GROUPS.find((g) => g.id === 'delegate')!.tools;
const IS_APPLE = typeof navigator !== 'undefined' && /Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent);
const SAVE_HINT = IS_APPLE ? '⌘S' : 'Ctrl S';

function copyRecord(agent: AgentRecord): AgentRecord {
  const profile = agent.profile ?? {};
  return {
    ...agent,
    tools: [...(agent.tools ?? [])],
    profile: {
      ...profile,
      ...(profile.permissions ? { permissions: { ...profile.permissions } } : {}),
      ...(profile.budget ? { budget: { ...profile.budget } } : {}),
      ...(profile.context
        ? {
            context: {
              ...profile.context,
              ...(profile.context.skills ? { skills: [...profile.context.skills] } : {}),
              ...(profile.context.readPaths ? { readPaths: [...profile.context.readPaths] } : {}),
            },
          }
        : {}),
    },
  };
}

function splitList(text: string): string[] {
  return text
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

function Fold({
  title,
  hint,
  open,
  children,
}: {
  title: string;
  hint?: ReactNode;
  open?: boolean;
  children?: ReactNode;
}) {
  return (
    <details className="quor-agent-fold" open={open}>
      <summary>{title}</summary>
      {hint ? <p className="quor-settings-help">{hint}</p> : null}
      {children}
    </details>
  );
}

function ToolList({ title, tools, empty }: { title: string; tools: readonly string[]; empty?: string }) {
  if (tools.length === 0 && empty) return <p className="quor-settings-help">{empty}</p>;
  return (
    <div>
      <div className="quor-pref-row__label">
        {title} ({tools.length})
      </div>
      <p className="quor-settings-mono">{tools.join(' · ')}</p>
    </div>
  );
}

export interface AgentEditorProps {
  agent: AgentRecord;
  agents: readonly AgentRecord[];
  models: readonly ModelCatalogEntry[];
  accessMode: AccessModeSetting;
  onSave: (id: string, patch: Partial<AgentRecord>) => void;
  onRemove: (id: string) => void;
  onClose: () => void;
  /** One completion with the current model, for the delegated-task brief. */
  completeBrief: (messages: unknown[]) => Promise<string>;
}

// One empty profile, so memos keyed on it do not rerun on every render.
const NO_PROFILE: AgentProfileSettings = {};

export function AgentEditor({
  agent,
  agents,
  models,
  accessMode,
  onSave,
  onRemove,
  onClose,
  completeBrief,
}: AgentEditorProps) {
  const [draft, setDraft] = useState<AgentRecord>(() => copyRecord(agent));
  const [budgetText, setBudgetText] = useState<Record<BudgetKey, string>>(
    () =>
      Object.fromEntries(
        BUDGET_KEYS.map((k) => [k, agent.profile?.budget?.[k] !== undefined ? String(agent.profile.budget[k]) : '']),
      ) as Record<BudgetKey, string>,
  );
  const [skillsText, setSkillsText] = useState(() => (agent.profile?.context?.skills ?? []).join(', '));
  const [pathsText, setPathsText] = useState(() => (agent.profile?.context?.readPaths ?? []).join(', '));
  const [importText, setImportText] = useState('');
  const [importError, setImportError] = useState<string | null>(null);
  const exportCopy = useCopyLine(
    'Текст скопирован в буфер обмена.',
    'Скопировать не удалось — выделите текст поля вручную.',
  );
  const remove = useArmedConfirm();
  const card = useRef<HTMLElement>(null);
  const ids = useId();
  const profile: AgentProfileSettings = draft.profile ?? NO_PROFILE;
  const setProfile = (next: AgentProfileSettings) => setDraft((d) => ({ ...d, profile: next }));

  useEffect(() => {
    card.current?.scrollIntoView?.({ block: 'nearest' });
  }, []);

  const problem = saveProblem(draft, agents);
  const invariantsCheck = checkInvariants(draft.invariants ?? '');
  const preview = useMemo(() => toolPreview(profile, accessMode, draft.tools), [profile, accessMode, draft.tools]);
  const isSubagent = profile.mode === 'subagent';
  const block = capabilityBlock(profile, isSubagent);
  const composed = assembleSystemPrompt(corePrompt, block, (draft.invariants ?? '').trim(), draft.system_prompt ?? '');
  const slug = agentSlug(draft.name);
  const nameTrim = draft.name.trim();
  const filePath = agentFilePath(draft.name);

  const exported = useMemo(() => {
    const role =
      (draft.role ?? '').trim() !== '' ? (draft.role ?? '').trim() : nameTrim !== slug ? nameTrim : undefined;
    const written = writeAgentFile({
      name: slug,
      description: draft.description.trim(),
      ...(role ? { role } : {}),
      profile,
      invariants: draft.invariants ?? '',
    });
    if (!written.ok) return { text: '', error: written.error || 'не удалось собрать файл агента' };
    const back = parseAgentFile(`${AGENTS_FOLDER}${slug}.md`, written.text);
    if (!back.ok)
      return {
        text: written.text,
        error: `${back.error} Запись такого файла запрещена: добавьте хотя бы одно разрешение или короткий инвариант.`,
      };
    return { text: written.text, error: null };
  }, [draft, profile, slug, nameTrim]);

  const save = () => {
    if (problem) return;
    onSave(draft.id, {
      name: nameTrim,
      role: (draft.role ?? '').trim(),
      description: draft.description,
      invariants: draft.invariants ?? '',
      profile,
    });
    onClose();
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === 's') {
        e.preventDefault();
        save();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  const doImport = () => {
    setImportError(null);
    const nameLine = /^name:\s*["']?([^"'\n]*)["']?\s*$/mu.exec(importText)?.[1]?.trim() ?? '';
    const read = parseAgentFile(`${AGENTS_FOLDER}${agentSlug(nameLine)}.md`, importText);
    if (!read.ok) {
      setImportError(read.error);
      return;
    }
    const a = read.agent;
    setDraft((d) => ({
      ...d,
      name: a.name,
      description: a.description,
      invariants: a.invariants,
      profile: a.profile,
      ...(a.role ? { role: a.role } : {}),
    }));
  };

  const shownName = nameTrim === '' ? 'без имени' : nameTrim;
  const namePrompt =
    nameTrim === '' ? 'имя пустое: заполните его, из него получается имя файла агента' : nameRuleProblem(draft.name);
  const ceiling = profile.accessCeiling;
  const invariantsLength = Array.from((draft.invariants ?? '').trim()).length;

  return (
    <section ref={card} className="quor-agent-editor" aria-label={`Профиль агента «${shownName}»`}>
      <div className="quor-settings-card__head">
        <h3 className="quor-settings-card__title">{shownName}</h3>
        <code className="quor-settings-mono">{filePath}</code>
      </div>

      <Fold title="Кто это" open>
        <TextField label="Название" mono value={draft.name} onChange={(v) => setDraft((d) => ({ ...d, name: v }))} />
        <p className={namePrompt ? 'quor-settings-note quor-settings-note--alert' : 'quor-settings-help'}>
          {namePrompt ?? `Файл агента: ${AGENTS_DIR}/${slug}.md`}
        </p>
        <TextField
          label="Роль — метка для списков, не персона"
          placeholder="не задана"
          value={draft.role ?? ''}
          onChange={(v) => setDraft((d) => ({ ...d, role: v }))}
        />
        <p className="quor-settings-help">
          Короткая человеческая метка для списков и карточек (например, «Ревьюер миграций»). В модель она не
          отправляется и персонажа не задаёт.
        </p>
        <TextArea
          label="Описание — когда его выбирать"
          rows={2}
          placeholder="не задано"
          value={draft.description}
          onChange={(v) => setDraft((d) => ({ ...d, description: v }))}
        />
        <div className="quor-pref-row__label">Что разрешено</div>
        <div className="quor-provider-add">
          {CAPABILITY_GROUPS.map((g) => {
            const decision = decisionOf(profile, g.id);
            return (
              <button
                key={g.id}
                type="button"
                className={decision === 'deny' ? 'quor-chip' : 'quor-chip is-active'}
                aria-pressed={decision !== 'deny'}
                title={`${capitalised(g.label)}: ${DECISION_TEXT[decision]}`}
                onClick={() => setProfile(withPermission(profile, g.id, decision === 'deny' ? 'allow' : 'deny'))}
              >
                <span aria-hidden="true">{decision === 'deny' ? '⊘' : decision === 'ask' ? '?' : '✓'}</span>{' '}
                {capitalised(g.label)}
              </button>
            );
          })}
        </div>
        <label className="quor-field">
          <span className="quor-field__label">Модель</span>
          <select
            className="quor-input"
            value={profile.model ?? ''}
            onChange={(e) => {
              const next = { ...profile };
              if (e.target.value === '') delete next.model;
              else next.model = e.target.value;
              setProfile(next);
            }}
          >
            <option value="">Наследовать модель сессии</option>
            {models.map((m) => (
              <option key={m.id} value={m.id}>
                {m.display_name ?? m.id}
              </option>
            ))}
          </select>
        </label>
        <p className="quor-settings-help">
          «Наследовать модель сессии» — поле не задано; запуск возьмёт модель сессии.
        </p>
      </Fold>

      <Fold
        title="Бюджет"
        open
        hint="Пустое поле — потолок не задан: ограничение не применяется. Ноль — это заданный потолок, а не «не задано»."
      >
        <div className="quor-provider-card__fields">
          {BUDGET_KEYS.map((key) => {
            const text = budgetText[key];
            const invalid = parseBudget(text).kind === 'invalid';
            return (
              <div key={key}>
                <TextField
                  label={BUDGET_LABELS[key]}
                  mono
                  placeholder="не задан"
                  value={text}
                  onChange={(v) => {
                    setBudgetText((b) => ({ ...b, [key]: v }));
                    setProfile(withBudget(profile, key, parseBudget(v)));
                  }}
                />
                {invalid ? (
                  <p className="quor-settings-note quor-settings-note--alert">
                    целое неотрицательное число или пусто — «{text}» не сохранится
                  </p>
                ) : null}
              </div>
            );
          })}
        </div>
      </Fold>

      <Fold
        title="Разрешения подробно"
        hint="Одна строка на группу. «Не задано» — это значение по умолчанию, а не пустое место."
      >
        {CAPABILITY_GROUPS.map((g) => {
          const set = profile.permissions?.[g.id];
          const current = decisionOf(profile, g.id);
          return (
            <fieldset key={g.id} className="quor-agent-group">
              <legend>{capitalised(g.label)}</legend>
              <p className="quor-settings-help">{g.description}</p>
              <p className="quor-settings-mono">
                {g.tools.length > 0 ? g.tools.join(' · ') : 'имена инструментов MCP появляются во время работы'}
              </p>
              {set === undefined ? (
                <p className="quor-settings-help">
                  не задано — действует значение по умолчанию: «{DECISION_TEXT.allow}»
                </p>
              ) : null}
              {(['allow', 'ask', 'deny'] as const).map((d) => (
                <label key={d} className="quor-provider-card__enabled">
                  <input
                    type="radio"
                    name={`${ids}-${g.id}`}
                    checked={current === d}
                    onChange={() => setProfile(withPermission(profile, g.id, d))}
                  />
                  <span>{DECISION_TEXT[d]}</span>
                </label>
              ))}
            </fieldset>
          );
        })}
      </Fold>

      <Fold
        title="Что увидит запуск"
        hint={`Это набор инструментов, который запуск объявит модели для этого профиля. Режим доступа ограничивает его сверху: «${MODE_LABELS[preview.effectiveMode]}». Профиль не может расширить режим.`}
      >
        {ceiling && ceiling !== accessMode ? (
          <p className="quor-settings-help">
            Потолок профиля «{MODE_LABELS[ceiling]}» опускает режим сессии «{MODE_LABELS[accessMode]}» до «
            {MODE_LABELS[preview.effectiveMode]}».
          </p>
        ) : null}
        <ToolList title="Будет предложено модели" tools={preview.offered} />
        <ToolList
          title="Требуют подтверждения владельца перед каждым вызовом"
          tools={preview.needApproval}
          empty="Ни один предложенный инструмент не требует подтверждения."
        />
        <ToolList title="Убрано запретом разрешения" tools={preview.deniedByGroup} empty="Запретов нет." />
        {preview.mcpDenied ? (
          <p className="quor-settings-help">
            Группа MCP запрещена: её инструменты получают имена во время работы, поэтому в списке выше их нет, но
            вызвать их запуск не сможет.
          </p>
        ) : null}
        <ToolList
          title="Убрано, потому что профиль — лист"
          tools={preview.leafRemoved}
          empty="Профиль не лист: делегирование не запрещено на уровне профиля."
        />
        {preview.subagentRemoved.length > 0 ? (
          <p className="quor-settings-help">
            Субагент не может спросить владельца, поэтому убрано: {preview.subagentRemoved.join(', ')}.
          </p>
        ) : null}
        {preview.modeRemoved.length > 0 ? (
          <p className="quor-settings-help">Режим доступа убрал: {preview.modeRemoved.join(', ')}.</p>
        ) : null}
        {preview.legacyRemoved.length > 0 ? (
          <p className="quor-settings-help">
            Поле tools записи агента сужает набор: убрано {preview.legacyRemoved.join(', ')}. Этот список только сужает
            профиль и никогда его не расширяет; очистите поле tools в файле агента, чтобы вернуть инструменты.
          </p>
        ) : null}
      </Fold>

      <Fold
        title="Контекст"
        hint="Навык — правильное место для длинной процедуры: он загружается по требованию, а не занимает промпт."
      >
        {(
          [
            ['Навыки (имена через запятую)', skillsText, setSkillsText, 'skills'],
            ['Пути для чтения (через запятую)', pathsText, setPathsText, 'readPaths'],
          ] as const
        ).map(([label, value, setText, field]) => (
          <TextField
            key={field}
            label={label}
            mono
            placeholder="не задано"
            value={value}
            onChange={(v) => {
              setText(v);
              const context = { ...(profile.context ?? {}) };
              const list = splitList(v);
              if (list.length > 0) context[field] = list;
              else delete context[field];
              const next = { ...profile };
              if (Object.keys(context).length > 0) next.context = context;
              else delete next.context;
              setProfile(next);
            }}
          />
        ))}
        <label className="quor-provider-card__enabled">
          <input
            type="checkbox"
            checked={profile.context?.includeRepoMap === true}
            onChange={(e) => {
              const context = { ...(profile.context ?? {}) };
              if (e.target.checked) context.includeRepoMap = true;
              else delete context.includeRepoMap;
              const next = { ...profile };
              if (Object.keys(context).length > 0) next.context = context;
              else delete next.context;
              setProfile(next);
            }}
          />
          <span>Включать карту репозитория в первый контекст</span>
        </label>
        <p className="quor-settings-help">Список путей — рекомендация запуску: он не расширяет режим доступа.</p>
      </Fold>

      <Fold title="Режим и делегирование">
        <label className="quor-field">
          <span className="quor-field__label">Режим</span>
          <select
            className="quor-input"
            value={profile.mode ?? ''}
            onChange={(e) => {
              const next = { ...profile };
              if (e.target.value === 'primary' || e.target.value === 'subagent') next.mode = e.target.value;
              else delete next.mode;
              setProfile(next);
            }}
          >
            <option value="">не задан — не считается субагентом</option>
            <option value="primary">primary — основной агент</option>
            <option value="subagent">subagent — субагент</option>
          </select>
        </label>
        <label className="quor-provider-card__enabled">
          <input
            type="checkbox"
            checked={profile.canDelegate !== false}
            onChange={(e) => {
              const next = { ...profile };
              if (e.target.checked) delete next.canDelegate;
              else next.canDelegate = false;
              setProfile(next);
            }}
          />
          <span>Может делегировать субагентам</span>
        </label>
        <p className="quor-settings-help">
          Снимите галочку — профиль станет листом и потеряет инструменты делегирования: {DELEGATION_TOOLS.join(', ')}.
          Запускать субагента он не сможет.
        </p>
        <label className="quor-field">
          <span className="quor-field__label">Потолок доступа</span>
          <select
            className="quor-input"
            value={ceiling ?? ''}
            onChange={(e) => {
              const next = { ...profile };
              const v = e.target.value;
              if (v === 'read_only' || v === 'workspace_write' || v === 'full_access') next.accessCeiling = v;
              else delete next.accessCeiling;
              setProfile(next);
            }}
          >
            <option value="">не задан</option>
            {(Object.keys(MODE_LABELS) as AccessModeSetting[]).map((m) => (
              <option key={m} value={m}>
                {MODE_LABELS[m]}
              </option>
            ))}
          </select>
        </label>
        <p className="quor-settings-help">
          Потолок опускает режим сессии вниз для этого агента и никогда не поднимает его: если сессия в «
          {MODE_LABELS[accessMode]}», более широкий потолок ничего не меняет.
        </p>
      </Fold>

      <Fold
        title="Инварианты"
        open={(draft.invariants ?? '').trim() !== '' || !invariantsCheck.ok}
        hint="Короткие проверяемые правила репозитория: что запрещено, на каком языке отвечать, какое доменное правило соблюдать. Они добавляются в системный промпт ПОСЛЕ ядра продукта. Роль и персонаж здесь запрещены — их задаёт платформа, а длинные процедуры живут в навыках."
      >
        <p className="quor-settings-help">
          Принято: «Никогда не трогай папку legacy». Отказ: «Ты — эксперт по миграциям» — это роль, а не инвариант.
        </p>
        <TextArea
          label="Правила"
          mono
          rows={5}
          placeholder="Ничего не задано"
          value={draft.invariants ?? ''}
          onChange={(v) => setDraft((d) => ({ ...d, invariants: v }))}
        />
        <p className={invariantsCheck.ok ? 'quor-settings-help' : 'quor-settings-note quor-settings-note--alert'}>
          {invariantsLength} / {INVARIANTS_LIMIT} символов
        </p>
        {invariantsCheck.ok ? (
          <p className="quor-settings-help">Проверка пройдена: сохранить профиль можно.</p>
        ) : (
          <Note tone="alert">
            {invariantsCheck.reason} Пока инварианты не проходят проверку, сохранение профиля запрещено.
          </Note>
        )}
      </Fold>

      <Fold
        title="Системный промпт"
        hint={`Легаси-поле system_prompt добавляется в конец, если оно не пустое: ${(draft.system_prompt ?? '').trim() === '' ? 'сейчас оно пустое' : `сейчас в нём ${Array.from(draft.system_prompt).length} символов`}. Ядро продукта заменить нельзя.`}
      >
        <ShownText label="ядро продукта — не редактируется" rows={4} value={corePrompt} />
        {block ? (
          <ShownText label="Блок возможностей профиля (сгенерирован)" rows={4} value={block} />
        ) : (
          <p className="quor-settings-help">
            Профиль ничего не ограничивает: отдельный блок возможностей не добавляется.
          </p>
        )}
        <p className="quor-settings-help">Инварианты (после ядра): {(draft.invariants ?? '').trim() || 'не заданы'}</p>
        <ShownText
          label={`Итоговый промпт запуска — ${Array.from(composed).length} символов`}
          rows={6}
          value={composed}
        />
      </Fold>

      <Fold
        title="Бриф для делегированной задачи"
        hint="Бриф описывает одну задачу: цель, шаблон, ограничения и критерии готовности. Он не хранится как роль и не заменяет инварианты."
      >
        <BriefBlock
          profile={{ ...profile, invariants: draft.invariants ?? '' }}
          role={draft.role ?? ''}
          completeBrief={completeBrief}
        />
      </Fold>

      <Fold
        title="Файл проекта"
        hint={`Файлы агентов лежат в «${AGENTS_DIR}/<name>.md» и версионируются вместе с кодом.`}
      >
        <p className="quor-settings-note">
          файлы проекта недоступны: редактор не получил доступ к чтению и записи «{AGENTS_DIR}/» — импорт и экспорт
          отключены. Импорт и экспорт включатся, когда рабочая папка проекта будет привязана и приложение передаст
          редактору доступ к её файлам.
        </p>
        <div className="quor-pref-row__label">Экспорт</div>
        <code className="quor-settings-mono">{filePath}</code>
        {exported.error ? <Note tone="alert">{exported.error}</Note> : null}
        <ShownText label="Текст файла агента для экспорта" rows={8} value={exported.text} />
        <div className="quor-provider-card__actions">
          <Button variant="secondary" size="sm" disabled title="Записать файл в проект">
            В проект
          </Button>
          <Button
            variant="secondary"
            size="sm"
            disabled={exported.text === ''}
            onClick={() => void exportCopy.copy(exported.text)}
          >
            Копировать
          </Button>
        </div>
        {exportCopy.line}
        <div className="quor-pref-row__label">Импорт</div>
        <TextField
          label="Путь файла в проекте"
          placeholder={`${AGENTS_DIR}/<name>.md`}
          value=""
          onChange={() => {}}
          disabled
        />
        <Button variant="ghost" size="sm" disabled>
          Прочитать файл
        </Button>
        <TextArea
          label="Текст файла агента"
          mono
          rows={6}
          placeholder={'---\nname: reviewer\ndescription: …\n---'}
          value={importText}
          onChange={setImportText}
        />
        <Button variant="secondary" size="sm" onClick={doImport}>
          Импорт
        </Button>
        {importError ? <Note tone="alert">{importError}</Note> : null}
      </Fold>

      {problem ? <Note tone="alert">Сохранение запрещено: {problem}</Note> : null}
      <div className="quor-provider-card__actions">
        <Button
          variant="primary"
          size="sm"
          disabled={problem !== null}
          title={`Сохранить (${SAVE_HINT})`}
          onClick={save}
        >
          Сохранить <span className="quor-settings-mono">{SAVE_HINT}</span>
        </Button>
        <Button variant="ghost" size="sm" onClick={onClose}>
          Отмена
        </Button>
        <Button
          variant={remove.armed ? 'danger' : 'ghost'}
          size="sm"
          title={
            remove.armed ? `Нажмите ещё раз, чтобы удалить агента «${shownName}»` : `Удалить агента «${shownName}»`
          }
          onClick={() =>
            remove.press(() => {
              onRemove(draft.id);
              onClose();
            })
          }
          onMouseLeave={remove.disarm}
          onKeyDown={(e) => {
            if (e.key === 'Escape') remove.disarm();
          }}
        >
          {remove.armed ? 'Точно удалить' : 'Удалить'}
        </Button>
      </div>
    </section>
  );
}
