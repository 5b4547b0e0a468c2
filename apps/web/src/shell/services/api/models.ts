// The model list of GET /models, normalised: unique non-blank ids, typed members only.
import { isObject } from '../../../values';
import { ApiError } from './apiError';

export interface ModelPricing {
  input_per_1m?: number;
  cached_per_1m?: number;
  output_per_1m?: number;
  per_generation?: number;
  unit?: '1M';
}

export interface ModelRecord {
  id: string;
  object?: string;
  owned_by?: string;
  display_name?: string;
  modality?: string;
  tier?: string;
  provider_family?: string;
  created?: number;
  context_window?: number;
  has_cache?: boolean;
  is_package?: boolean;
  is_free?: boolean;
  weekly_free?: boolean;
  pricing?: ModelPricing;
}

export interface ModelList {
  object: 'list';
  data: ModelRecord[];
}

const TEXT_FIELDS = ['object', 'owned_by', 'display_name', 'modality', 'tier', 'provider_family'] as const;
const NUMBER_FIELDS = ['created', 'context_window'] as const;
const FLAG_FIELDS = ['has_cache', 'is_package', 'is_free', 'weekly_free'] as const;
const PRICE_FIELDS = ['input_per_1m', 'cached_per_1m', 'output_per_1m', 'per_generation'] as const;

function amount(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : undefined;
}

function pricingOf(value: unknown): ModelPricing | undefined {
  if (!isObject(value)) return undefined;
  const out: ModelPricing = {};
  for (const field of PRICE_FIELDS) {
    const n = amount(value[field]);
    if (n !== undefined) out[field] = n;
  }
  if (value.unit === '1M') out.unit = '1M';
  return Object.keys(out).length > 0 ? out : undefined;
}

export function normalizeModel(entry: Record<string, unknown>, id: string): ModelRecord {
  const model: ModelRecord = { id };
  for (const field of TEXT_FIELDS) if (typeof entry[field] === 'string') model[field] = entry[field];
  for (const field of NUMBER_FIELDS) {
    const n = amount(entry[field]);
    if (n !== undefined) model[field] = n;
  }
  for (const field of FLAG_FIELDS) if (typeof entry[field] === 'boolean') model[field] = entry[field];
  const pricing = pricingOf(entry.pricing);
  if (pricing) model.pricing = pricing;
  return model;
}

export function normalizeModelList(reply: unknown): ModelList {
  if (!isObject(reply) || !Array.isArray(reply.data)) {
    throw new ApiError('Сервер вернул несовместимый каталог моделей: ожидается data[].', {
      status: 502,
      code: 'invalid_models',
    });
  }
  const seen = new Set<string>();
  const data: ModelRecord[] = [];
  for (const entry of reply.data) {
    if (!isObject(entry) || typeof entry.id !== 'string' || entry.id.trim() === '' || seen.has(entry.id)) continue;
    seen.add(entry.id);
    data.push(normalizeModel(entry, entry.id));
  }
  if (reply.data.length > 0 && data.length === 0) {
    throw new ApiError('В каталоге нет корректных идентификаторов моделей.', { status: 502, code: 'invalid_models' });
  }
  return { object: 'list', data };
}
