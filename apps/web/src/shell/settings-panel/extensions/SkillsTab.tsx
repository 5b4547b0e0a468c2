// The skills tab: the daemon's skill registry, searchable, each skill's instructions read on first opening.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { Badge, Button, EmptyState, LoadingPlaceholder, TextField, countRu } from '@quor/ui';
import {
  listSkills,
  readSkill,
  reloadSkills,
  skillKey,
  type SkillDocument,
  type SkillEntry,
  type SkillSource,
} from '../../../daemon/extensionClients';
import { daemonUnreachableMessage } from '../../../daemon/transport';
import { Note } from '../layout';
import { failureText, isUnreachable, useLoadScope } from './shared';
import { isAbortFailure } from '../../../values';
import { useSettings } from '../../app-state/contexts';

const SOURCE_LABELS: Record<SkillSource, string> = {
  user: 'Личный',
  project: 'Проект',
  market: 'Маркет',
  builtin: 'Встроенный',
};

type ListState =
  | { state: 'loading' }
  | { state: 'ready'; skills: SkillEntry[] }
  | { state: 'unreachable' }
  | { state: 'error'; text: string };
type DocState = { state: 'loading' } | { state: 'ready'; doc: SkillDocument } | { state: 'error'; text: string };

export function SkillsTab() {
  const scope = useLoadScope();
  const workspace = useSettings().currentWorkspacePath;
  const [list, setList] = useState<ListState>({ state: 'loading' });
  const [refreshing, setRefreshing] = useState(false);
  const [query, setQuery] = useState('');
  const [open, setOpen] = useState<string | null>(null);
  const [docs, setDocs] = useState<Record<string, DocState>>({});

  const take = useCallback(
    (run: Promise<SkillEntry[]>, fallback: string) => {
      run
        .then(
          (skills) => {
            if (!scope.alive()) return;
            setList({ state: 'ready', skills });
            setDocs({});
            setOpen((key) => (key !== null && skills.some((s) => skillKey(s) === key) ? key : null));
          },
          (error: unknown) => {
            if (!scope.alive() || isAbortFailure(error)) return;
            setList(
              isUnreachable(error) ? { state: 'unreachable' } : { state: 'error', text: failureText(error, fallback) },
            );
          },
        )
        .finally(() => scope.alive() && setRefreshing(false));
    },
    [scope],
  );

  useEffect(() => take(listSkills(scope.signal(), workspace), 'Список навыков недоступен'), [scope, take, workspace]);

  const refresh = () => {
    if (refreshing) return;
    setRefreshing(true);
    take(reloadSkills(workspace), 'Обновление списка не удалось');
  };

  const loadDoc = (skill: SkillEntry) => {
    const key = skillKey(skill);
    setDocs((all) => ({ ...all, [key]: { state: 'loading' } }));
    readSkill(skill.name, undefined, workspace).then(
      (doc) => scope.alive() && setDocs((all) => ({ ...all, [key]: { state: 'ready', doc } })),
      (error: unknown) =>
        scope.alive() &&
        setDocs((all) => ({
          ...all,
          [key]: {
            state: 'error',
            text: isUnreachable(error)
              ? daemonUnreachableMessage()
              : failureText(error, 'Инструкции навыка недоступны'),
          },
        })),
    );
  };

  const toggle = (skill: SkillEntry) => {
    const key = skillKey(skill);
    if (open === key) {
      setOpen(null);
      return;
    }
    setOpen(key);
    if (!docs[key] || docs[key].state === 'error') loadDoc(skill);
  };

  const skills = useMemo(() => (list.state === 'ready' ? list.skills : []), [list]);
  const shown = useMemo(() => {
    const q = query.trim().toLowerCase();
    return q === ''
      ? skills
      : skills.filter((s) => `${s.name} ${s.description} ${s.tags.join(' ')}`.toLowerCase().includes(q));
  }, [skills, query]);
  const count =
    list.state === 'loading'
      ? 'Загрузка…'
      : list.state === 'ready'
        ? countRu(skills.length, ['навык', 'навыка', 'навыков'])
        : 'список недоступен';
  const refreshButton = (
    <Button size="sm" onClick={refresh} loading={refreshing} disabled={refreshing}>
      {refreshing ? 'Обновление…' : 'Обновить'}
    </Button>
  );

  return (
    <div className="quor-ext-tab" data-tab="skills">
      <div className="quor-ext-bar">
        <span className="quor-ext-count">{count}</span>
        {refreshButton}
      </div>
      <TextField label="Поиск" placeholder="Имя или описание навыка…" value={query} onChange={setQuery} />
      {list.state === 'loading' ? (
        <LoadingPlaceholder label="Загрузка…" />
      ) : list.state === 'unreachable' ? (
        <EmptyState title="Демон недоступен" description={daemonUnreachableMessage()} action={refreshButton} />
      ) : list.state === 'error' ? (
        <EmptyState title="Список недоступен" description={list.text} action={refreshButton} />
      ) : skills.length === 0 ? (
        <EmptyState
          title="Навыки не найдены"
          description="Положите SKILL.md по одному из путей — реестр подхватит его при следующем чтении"
        >
          <ul className="quor-ext-paths">
            <li>
              <code>~/.quorbench/skills/&lt;имя&gt;/SKILL.md</code>
            </li>
            <li>
              <code>&lt;проект&gt;/.quorbench/skills/&lt;имя&gt;/SKILL.md</code>
            </li>
          </ul>
        </EmptyState>
      ) : shown.length === 0 ? (
        <EmptyState title="Ничего не найдено" description="Ни один навык не совпал с запросом" />
      ) : (
        <ul className="quor-ext-rows">
          {shown.map((skill) => {
            const key = skillKey(skill);
            const expanded = open === key;
            const doc = docs[key];
            return (
              <li key={key} className="quor-ext-row" data-skill={key}>
                <button
                  type="button"
                  className="quor-ext-row__toggle"
                  aria-expanded={expanded}
                  aria-label={`${expanded ? 'Скрыть' : 'Открыть'} инструкции навыка ${skill.name}`}
                  onClick={() => toggle(skill)}
                >
                  <span className="quor-settings-mono">{skill.name}</span>
                  <Badge>{SOURCE_LABELS[skill.source]}</Badge>
                  {skill.version ? (
                    <span title={`Версия из frontmatter: ${skill.version}`}>{`v${skill.version}`}</span>
                  ) : null}
                  {skill.shadowedBy ? (
                    <span title="Навык с этим именем перекрыт источником с большим приоритетом (§3.3): при вызове skill используется версия победителя">{`скрыт: ${skill.shadowedBy}`}</span>
                  ) : null}
                  <span className="quor-ext-row__action">{expanded ? 'Скрыть' : 'Открыть'}</span>
                </button>
                {skill.description ? <p className="quor-ext-card__description">{skill.description}</p> : null}
                {skill.tags.length > 0 ? <div className="quor-ext-meta">{skill.tags.join(' · ')}</div> : null}
                {expanded ? (
                  <div className="quor-ext-doc">
                    {!doc || doc.state === 'loading' ? (
                      <LoadingPlaceholder shape="lines" count={3} />
                    ) : doc.state === 'error' ? (
                      <Note tone="alert">
                        {doc.text}{' '}
                        <Button
                          size="sm"
                          variant="ghost"
                          aria-label={`Повторить загрузку инструкций навыка ${skill.name}`}
                          onClick={() => loadDoc(skill)}
                        >
                          Повторить
                        </Button>
                      </Note>
                    ) : (
                      <>
                        <pre className="quor-ext-doc__body">{doc.doc.body || 'Тело инструкций пусто'}</pre>
                        <div className="quor-ext-meta">{doc.doc.path}</div>
                      </>
                    )}
                  </div>
                ) : null}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
