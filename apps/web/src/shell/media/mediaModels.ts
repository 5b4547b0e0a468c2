// Pure rules over the media catalogue: labels, grouping and order, prices, the facts of a model, whether a
// model accepts source files, and the parameter fields its published input schema describes.
import { isObject, textsOf } from '../../values';
import { formatDollars, type MediaKind, type MediaModel } from './mediaApi';

export const KIND_WORD: Record<MediaKind, string> = { image: 'Фото', video: 'Видео' };
export const OTHER_GROUP = 'Прочее';

function trimmed(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

/** The trimmed display name, else the id. */
export function modelLabel(model: Pick<MediaModel, 'id' | 'display_name'>): string {
  return trimmed(model.display_name) || model.id;
}

function asKind(value: unknown): MediaKind | null {
  const text = trimmed(value);
  return text === 'image' || text === 'video' ? text : null;
}

/** The kind shown for a model: its modality when that names one, else its kind. */
export function displayKind(model: MediaModel): MediaKind | null {
  return asKind(model.modality) ?? asKind(model.kind);
}

/** The model with that id and kind, else the first model of the kind, else none. */
export function modelForIntent(
  models: readonly MediaModel[],
  id: string | null | undefined,
  kind: MediaKind,
): MediaModel | null {
  const fits = (m: MediaModel) => displayKind(m) === kind;
  return models.find((m) => m.id === id && fits(m)) ?? models.find(fits) ?? null;
}

// ---- picker order ---------------------------------------------------------------------------------------

const COLLATOR = new Intl.Collator('ru', { numeric: true, sensitivity: 'base' });

/** Russian numeric collation of the lower-cased texts; ties fall back to code-point order. */
export function compareRu(a: string, b: string): number {
  const byCollation = COLLATOR.compare(a.toLowerCase(), b.toLowerCase());
  if (byCollation !== 0) return byCollation;
  return a < b ? -1 : a > b ? 1 : 0;
}

export interface ModelGroup {
  name: string;
  models: MediaModel[];
}

export function groupModels(models: readonly MediaModel[], query: string, kind?: MediaKind): ModelGroup[] {
  const needle = query.trim().toLowerCase();
  const groups = new Map<string, ModelGroup>();
  for (const model of models) {
    if (kind && displayKind(model) !== kind) continue;
    const family = trimmed(model.provider_family);
    const haystack = [
      modelLabel(model),
      model.id,
      typeof model.provider_family === 'string' ? model.provider_family : '',
    ]
      .join(' ')
      .toLowerCase();
    if (needle !== '' && !haystack.includes(needle)) continue;
    const name = family || OTHER_GROUP;
    const key = family ? family.toLowerCase() : `\u0000${OTHER_GROUP}`;
    const group = groups.get(key) ?? { name, models: [] };
    group.models.push(model);
    groups.set(key, group);
  }
  const list = [...groups.entries()];
  for (const [, group] of list)
    group.models.sort((a, b) => compareRu(modelLabel(a), modelLabel(b)) || compareRu(a.id, b.id));
  list.sort(([ka, a], [kb, b]) => {
    const otherA = ka.startsWith('\u0000');
    const otherB = kb.startsWith('\u0000');
    if (otherA !== otherB) return otherA ? 1 : -1;
    return compareRu(a.name, b.name);
  });
  return list.map(([, group]) => group);
}

// ---- price ------------------------------------------------------------------------------------------------

export interface PricingSummary {
  entries: Array<{ key: string; label: string; amount: string }>;
  fromLabel: string | null;
  unit: string | null;
  quoteRequired: boolean;
}

function amountOf(value: unknown): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value.trim());
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

export function pricingSummary(pricing: unknown): PricingSummary {
  const source = isObject(pricing) ? pricing : {};
  const entries: PricingSummary['entries'] = [];
  for (const [key, value] of Object.entries(source)) {
    if (!key.endsWith('_microusd')) continue;
    const amount = amountOf(value);
    if (amount === null) continue;
    entries.push({
      key,
      label: key.slice(0, -'_microusd'.length).replace(/_/g, ' '),
      amount: formatDollars(amount / 1_000_000),
    });
  }
  const from = amountOf(source.from_microusd);
  let fromLabel: string | null = entries[0]?.amount ?? null;
  if (from !== null) {
    fromLabel = formatDollars(from / 1_000_000);
    if (!entries.some((e) => e.key === 'from_microusd'))
      entries.unshift({ key: 'from_microusd', label: 'from', amount: fromLabel });
  }
  return { entries, fromLabel, unit: trimmed(source.unit) || null, quoteRequired: source.quote_required === true };
}

/** "от $0.04 · image", "цена по запросу", or null. */
export function priceLine(pricing: unknown): string | null {
  const summary = pricingSummary(pricing);
  const parts = [summary.fromLabel !== null ? `от ${summary.fromLabel}` : null, summary.unit].filter(
    (p): p is string => p !== null,
  );
  if (parts.length > 0) return parts.join(' · ');
  return summary.quoteRequired ? 'цена по запросу' : null;
}

// ---- facts --------------------------------------------------------------------------------------------------

export interface FactRow {
  label: string;
  value: string;
  /** Pricing entries, each label with its amount. */
  entries?: PricingSummary['entries'];
}

function contextText(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1_000) return `${Math.round(n / 1000)}K`;
  return String(n);
}

export function modelFacts(model: MediaModel): FactRow[] {
  const rows: FactRow[] = [];
  const text = (label: string, value: unknown) => {
    const t = trimmed(value);
    if (t) rows.push({ label, value: t });
  };
  const flag = (label: string, value: unknown, yes: string, no: string) => {
    if (typeof value === 'boolean') rows.push({ label, value: value ? yes : no });
  };
  text('Провайдер', model.provider_family);
  text('Класс', model.tier);
  const kind = displayKind(model);
  if (kind) rows.push({ label: 'Модальность', value: KIND_WORD[kind] });
  flag('Пакетная оплата', model.is_package, 'доступна', 'недоступна');
  flag('Только оплата по факту', model.is_payg_only, 'да', 'нет');
  if (typeof model.context_window === 'number' && model.context_window > 0)
    rows.push({ label: 'Контекст', value: contextText(model.context_window) });
  flag('Кэш', model.has_cache, 'есть', 'нет');
  const pricing = pricingSummary(model.pricing);
  if (pricing.entries.length > 0)
    rows.push({
      label: 'Цена',
      value: pricing.entries.map((e) => `${e.label} ${e.amount}`).join(', '),
      entries: pricing.entries,
    });
  if (pricing.unit) rows.push({ label: 'Единица', value: pricing.unit });
  if (pricing.quoteRequired) rows.push({ label: 'Точная цена', value: 'по запросу перед запуском' });
  text('Доступность', model.availability);
  text('Вывод из эксплуатации', isObject(model.deprecation) ? model.deprecation.sunset_at : undefined);
  return rows;
}

// ---- source verdict -----------------------------------------------------------------------------------------

export type Verdict = 'allowed' | 'unknown' | 'blocked';
export type Evidence = 'kind' | 'modality' | 'operations' | 'capabilities.input_schema';
export interface SourceVerdict {
  verdict: Verdict;
  reason: string;
  evidence: Evidence[];
}
type Signal = 'silent' | 'inconclusive' | 'source' | 'text-only';

const SOURCE_OPERATIONS = new Set([
  'upscale',
  'inpaint',
  'image_to_image',
  'i2i',
  'image_to_video',
  'i2v',
  'edit',
  'animate',
]);
const TEXT_OPERATIONS = new Set([
  'generate',
  'text_to_image',
  't2i',
  'text_to_video',
  't2v',
  'text_to_speech',
  't2s',
  'generate_image',
  'generate_video',
  'completion',
  'chat',
]);
const SOURCE_KEYS = new Set([
  'image',
  'image_url',
  'input_image',
  'init_image',
  'source_image',
  'reference_image',
  'mask',
  'mask_image',
  'image_asset_id',
  'asset_id',
  'asset_ids',
  'input_asset_id',
  'input_asset_ids',
  'source_asset_id',
  'source_asset_ids',
  'image_asset_ids',
  'input_images',
  'images',
  'video',
  'video_url',
  'input_video',
  'source_video',
  'video_asset_id',
  'video_asset_ids',
  'first_frame',
  'last_frame',
  'first_frame_image',
  'last_frame_image',
  'init_video',
  'control_image',
  'controlnet_image',
  'depth_image',
  'pose_image',
  'reference_images',
]);
const NEUTRAL_KEYS = new Set([
  'prompt',
  'negative_prompt',
  'seed',
  'width',
  'height',
  'size',
  'steps',
  'num_inference_steps',
  'guidance_scale',
  'cfg_scale',
  'aspect_ratio',
  'output_format',
  'output_count',
  'n',
  'duration',
  'duration_seconds',
  'fps',
  'quality',
  'style',
  'model',
  'temperature',
  'strength',
  'batch_size',
  'count',
  'resolution',
  'quality_level',
  'tier',
  'type',
  'title',
  'description',
  'default',
  'enum',
  'required',
  'properties',
  'format',
  'minimum',
  'maximum',
  'multipleof',
]);

export const NO_MODEL_REASON = 'Модель не выбрана: неизвестно, принимает ли она исходные файлы.';
export const UNKNOWN_INPUTS_REASON =
  'Модель не публикует список входов: если она не принимает исходные файлы, запуск завершится ошибкой.';

function normalizeName(text: string): string {
  return text
    .trim()
    .toLowerCase()
    .replace(/[\s-]+/g, '_');
}

function verdictName(model: MediaModel): string {
  return trimmed(model.display_name) || trimmed(model.id) || 'без названия';
}

function intentOf(value: unknown): MediaKind | null {
  return value === 'image' || value === 'video' ? value : null;
}

/** The model's own kind (kind first, then modality) when it clashes with the intent. */
function kindClash(model: MediaModel, intent: MediaKind | null): Evidence | null {
  if (!intent) return null;
  const byKind = asKind(model.kind);
  if (byKind) return byKind !== intent ? 'kind' : null;
  const byModality = asKind(model.modality);
  if (byModality) return byModality !== intent ? 'modality' : null;
  return null;
}

const MADE: Record<MediaKind, string> = { image: 'видео', video: 'изображения' };
const ASKED: Record<MediaKind, string> = { image: 'изображение', video: 'видео' };

function operationsSignal(operations: unknown): Signal {
  if (operations === undefined || operations === null) return 'silent';
  if (!Array.isArray(operations)) return 'inconclusive';
  if (operations.length === 0) return 'silent';
  const names = operations
    .filter((o): o is string => typeof o === 'string')
    .map(normalizeName)
    .filter((n) => n !== '');
  if (names.length === 0 || names.length * 2 <= operations.length) return 'inconclusive';
  if (names.some((n) => SOURCE_OPERATIONS.has(n))) return 'source';
  if (names.every((n) => TEXT_OPERATIONS.has(n))) return 'text-only';
  return 'inconclusive';
}

function schemaSignal(capabilities: unknown): Signal {
  if (!isObject(capabilities)) return 'silent';
  const schema = capabilities.input_schema;
  if (schema === undefined || schema === null) return 'silent';
  if (!isObject(schema)) return 'inconclusive';
  const names = Object.keys(schema).map(normalizeName);
  let unreadable = false;
  if ('properties' in schema) {
    if (isObject(schema.properties)) names.push(...Object.keys(schema.properties).map(normalizeName));
    else unreadable = true;
  }
  if (names.length === 0) return 'inconclusive';
  if (names.some((n) => SOURCE_KEYS.has(n))) return 'source';
  if (unreadable || names.some((n) => !NEUTRAL_KEYS.has(n))) return 'inconclusive';
  return 'text-only';
}

export function sourceInputVerdict({
  sourceCount,
  model,
  intent,
}: {
  sourceCount: unknown;
  model: MediaModel | null | undefined;
  intent: unknown;
}): SourceVerdict {
  const count = typeof sourceCount === 'number' && Number.isInteger(sourceCount) && sourceCount > 0 ? sourceCount : 0;
  if (count === 0) return { verdict: 'allowed', reason: '', evidence: [] };
  if (!model || trimmed(model.id) === '') return { verdict: 'unknown', reason: NO_MODEL_REASON, evidence: [] };
  const wanted = intentOf(intent);
  const clash = kindClash(model, wanted);
  if (clash && wanted) {
    return {
      verdict: 'blocked',
      reason: `Модель «${verdictName(model)}» создаёт ${MADE[wanted]}, а запрошено ${ASKED[wanted]}: исходники для этой модели недопустимы.`,
      evidence: [clash],
    };
  }
  const ops = operationsSignal(model.operations);
  const schema = schemaSignal(model.capabilities);
  const sourceEvidence: Evidence[] = [];
  if (ops === 'source') sourceEvidence.push('operations');
  if (schema === 'source') sourceEvidence.push('capabilities.input_schema');
  if (sourceEvidence.length > 0) return { verdict: 'allowed', reason: '', evidence: sourceEvidence };
  const textEvidence: Evidence[] = [];
  if (ops === 'text-only') textEvidence.push('operations');
  if (schema === 'text-only') textEvidence.push('capabilities.input_schema');
  if (ops === 'inconclusive' || schema === 'inconclusive' || textEvidence.length === 0) {
    return { verdict: 'unknown', reason: UNKNOWN_INPUTS_REASON, evidence: [] };
  }
  return {
    verdict: 'blocked',
    reason: `Модель «${verdictName(model)}» принимает только текст (${textEvidence.join(', ')}): исходники недопустимы.`,
    evidence: textEvidence,
  };
}

export function sourceBlockText(model: MediaModel | null | undefined, intent: unknown): string {
  const name = model ? verdictName(model) : 'без названия';
  const wanted = intentOf(intent);
  if (model && wanted && kindClash(model, wanted)) {
    return `Модель ${name} создаёт ${MADE[wanted]}. Уберите исходники или выберите модель, которая принимает исходные изображения.`;
  }
  return `Модель ${name} принимает только текст. Уберите исходники или выберите модель с поддержкой исходного изображения.`;
}

export function modelInputLines(
  verdict: SourceVerdict,
  model: MediaModel | null | undefined,
  intent: unknown,
): { block: string; caution: string } {
  if (verdict.verdict === 'blocked') return { block: sourceBlockText(model, intent), caution: '' };
  if (verdict.verdict === 'unknown' && model) return { block: '', caution: UNKNOWN_INPUTS_REASON };
  return { block: '', caution: '' };
}

// ---- parameter fields ---------------------------------------------------------------------------------------

export type ParamValue = string | number | boolean | null;
export type ParamValues = Record<string, ParamValue>;

export interface ParamField {
  name: string;
  label: string;
  type: 'string' | 'number' | 'boolean' | 'enum';
  required: boolean;
  options?: Array<{ value: string; label: string }>;
  min?: number;
  max?: number;
  step?: number;
  default?: unknown;
  description?: string;
}

/** A value as an option text: trimmed texts, finite numbers, "да"/"нет"; null for anything else. */
export function optionText(value: unknown): string | null {
  if (typeof value === 'string') return value.trim() || null;
  if (typeof value === 'number') return Number.isFinite(value) ? String(value) : null;
  if (typeof value === 'boolean') return value ? 'да' : 'нет';
  return null;
}

function finite(value: unknown): number | undefined {
  const n = amountOf(value);
  return n === null ? undefined : n;
}

export function inputSchemaOf(model: MediaModel | null | undefined): Record<string, unknown> | null {
  if (!model || !isObject(model.capabilities)) return null;
  const schema = model.capabilities.input_schema;
  return isObject(schema) ? schema : null;
}

export function parameterFields(model: MediaModel | null | undefined): ParamField[] {
  const schema = inputSchemaOf(model);
  if (!schema) return [];
  const definitions = isObject(schema.properties) ? schema.properties : schema;
  const required = new Set(textsOf(schema.required));
  const fields: ParamField[] = [];
  for (const [name, definition] of Object.entries(definitions)) {
    if (name === '' || !isObject(definition)) continue;
    const rawEnum = Array.isArray(definition.enum)
      ? definition.enum
      : isObject(definition.enum) && Array.isArray(definition.enum.values)
        ? definition.enum.values
        : null;
    const options: Array<{ value: string; label: string }> = [];
    for (const value of rawEnum ?? []) {
      const text = optionText(value);
      if (text !== null && !options.some((o) => o.value === text)) options.push({ value: text, label: text });
    }
    const declared = typeof definition.type === 'string' ? normalizeName(definition.type) : '';
    let type: ParamField['type'] | null =
      declared === 'string'
        ? 'string'
        : declared === 'number' || declared === 'integer'
          ? 'number'
          : declared === 'boolean'
            ? 'boolean'
            : declared === 'enum'
              ? 'enum'
              : null;
    if (options.length > 0) type = 'enum';
    if (type === null || (type === 'enum' && options.length === 0)) continue;
    const field: ParamField = { name, label: trimmed(definition.title) || name, type, required: required.has(name) };
    if (type === 'enum') field.options = options;
    const min = finite(definition.minimum);
    const max = finite(definition.maximum);
    const step = finite(definition.multipleOf);
    if (min !== undefined) field.min = min;
    if (max !== undefined) field.max = max;
    if (step !== undefined && step > 0) field.step = step;
    if ('default' in definition) field.default = definition.default === undefined ? null : definition.default;
    const description = trimmed(definition.description);
    if (description) field.description = description;
    fields.push(field);
  }
  return fields;
}

/** A typed number: trimmed, the first comma read as a point; empty or unreadable gives null. */
export function parseNumberInput(text: string): number | null {
  const t = text.trim().replace(',', '.');
  if (t === '') return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

export const RADIO_MAX_OPTIONS = 6;
export const RADIO_MAX_LABEL = 22;

/** Columns of an enum shown as radio buttons, or null when it is a list box. */
export function radioColumns(options: ReadonlyArray<{ label: string }>): number | null {
  const n = options.length;
  if (n < 1 || n > RADIO_MAX_OPTIONS || options.some((o) => o.label.length > RADIO_MAX_LABEL)) return null;
  if (n === 1) return 1;
  if (n === 2) return 2;
  if (n === 4) return 4;
  return 3;
}

// ---- list box placement -------------------------------------------------------------------------------------

export interface MediaListPlacement {
  left: number;
  width: number;
  maxHeight: number;
  up: boolean;
  top?: number;
  bottom?: number;
}

export function placeMediaList(
  trigger: { left: number; top: number; bottom: number; width: number },
  viewport: { width: number; height: number },
  minWidth = 220,
): MediaListPlacement | null {
  const { width: W, height: H } = viewport;
  if (!(W > 0) || !(H > 0)) return null;
  const width = Math.min(Math.max(trigger.width, minWidth), Math.max(160, W - 16));
  const left = Math.min(Math.max(8, trigger.left), Math.max(8, W - width - 8));
  const below = H - trigger.bottom - 12;
  const above = trigger.top - 12;
  const up = below < 120 && above > below;
  const maxHeight = Math.max(120, Math.min(300, up ? above : below));
  return up
    ? { left, width, maxHeight, up, bottom: Math.max(8, H - trigger.top + 4) }
    : { left, width, maxHeight, up, top: trigger.bottom + 4 };
}
