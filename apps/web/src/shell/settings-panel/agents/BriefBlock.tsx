// The editor's delegated-task brief: one objective, a template and the owner's extra lines, compiled by the
// model with the profile being edited, or built from the template without a model.
import { useState } from 'react';
import { Button, Select, TextArea } from '@quor/ui';
import {
  BRIEF_TEMPLATES,
  compileBrief,
  deterministicBrief,
  type BriefInput,
  type BriefResult,
} from '../../../engine/delegation/brief';
import { parseLines } from '../../../engine/delegation/dialogRules';
import { corePrompt } from '../../../engine/prompt/systemPrompt';
import type { AgentProfileSettings } from '../../services/settings/types';
import { errorMessage } from '../../../values';
import { Note, ShownText } from '../layout';

export interface BriefBlockProps {
  /** The profile being edited, with its invariants. */
  profile: AgentProfileSettings;
  role: string;
  completeBrief: (messages: unknown[]) => Promise<string>;
}

type Shown =
  | { kind: 'model'; result: BriefResult }
  | { kind: 'offline'; brief: string }
  | { kind: 'failed'; message: string }
  | null;

const OFFLINE_FAILED = 'не удалось собрать офлайн-бриф';

export function briefBlockInput(
  fields: { objective: string; templateId: string; constraints: string; definitionOfDone: string },
  profile: AgentProfileSettings,
  role: string,
): BriefInput {
  const input: BriefInput = {
    objective: fields.objective,
    constraints: parseLines(fields.constraints),
    definitionOfDone: parseLines(fields.definitionOfDone),
    profile,
  };
  if (role.trim() !== '') input.role = role.trim();
  if (fields.templateId) input.templateId = fields.templateId;
  return input;
}

export function BriefBlock({ profile, role, completeBrief }: BriefBlockProps) {
  const [fields, setFields] = useState({ objective: '', templateId: '', constraints: '', definitionOfDone: '' });
  const [compiling, setCompiling] = useState(false);
  const [shown, setShown] = useState<Shown>(null);
  const edit = (patch: Partial<typeof fields>) => setFields((f) => ({ ...f, ...patch }));
  const input = () => briefBlockInput(fields, profile, role);
  const area = (name: 'objective' | 'constraints' | 'definitionOfDone', label: string, placeholder: string) => (
    <TextArea
      label={label}
      rows={2}
      placeholder={placeholder}
      value={fields[name]}
      onChange={(value) => edit({ [name]: value })}
    />
  );

  const compile = async () => {
    setCompiling(true);
    const outcome = await compileBrief({ complete: (messages) => completeBrief(messages), corePrompt }, input());
    setCompiling(false);
    setShown(outcome.ok ? { kind: 'model', result: outcome.result } : { kind: 'failed', message: outcome.reason });
  };

  const offline = () => {
    try {
      setShown({ kind: 'offline', brief: deterministicBrief(input()) });
    } catch (error) {
      setShown({ kind: 'failed', message: errorMessage(error) || OFFLINE_FAILED });
    }
  };

  const suggestion = shown?.kind === 'model' ? shown.result.skillSuggestion : undefined;
  return (
    <>
      {area('objective', 'Цель', 'одна фраза: что нужно сделать')}
      <Select
        label="Шаблон"
        value={fields.templateId}
        options={[
          { value: '', label: 'без шаблона' },
          ...BRIEF_TEMPLATES.map((t) => ({ value: t.id, label: t.label })),
        ]}
        onChange={(templateId) => edit({ templateId })}
      />
      {area('constraints', 'Дополнительные ограничения (по строке)', 'не заданы')}
      {area('definitionOfDone', 'Дополнения к критериям готовности (по строке)', 'не заданы')}
      <div className="quor-provider-card__actions">
        <Button variant="secondary" size="sm" disabled={compiling} onClick={() => void compile()}>
          Собрать бриф
        </Button>
        <Button variant="ghost" size="sm" title="Собрать офлайн-бриф по шаблону (без модели)" onClick={offline}>
          По шаблону
        </Button>
      </div>
      {shown?.kind === 'failed' ? <Note tone="alert">{shown.message}</Note> : null}
      {shown?.kind === 'offline' ? (
        <>
          <p className="quor-settings-help">офлайн-шаблон: бриф собран детерминированно, без обращения к модели</p>
          <ShownText label="Бриф" rows={10} value={shown.brief} />
        </>
      ) : null}
      {shown?.kind === 'model' ? (
        <>
          <ShownText label="Бриф" rows={10} value={shown.result.brief} />
          <div className="quor-pref-row__label">Заметки компилятора</div>
          <p className="quor-settings-help">{shown.result.notes || 'заметок нет'}</p>
          {suggestion ? (
            <p className="quor-settings-note">
              Предложение навыка: {suggestion.name}
              {suggestion.reason ? ` — ${suggestion.reason}` : ''}. Длинную процедуру перенесите в навык, а не в промпт.
            </p>
          ) : null}
        </>
      ) : null}
    </>
  );
}
