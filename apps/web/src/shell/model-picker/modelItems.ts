// The model picker's items and the rules that list them: conversion from the hub's catalog, the search and
// tab filters, vendor groups and their order, the count line, and the columns and tags of a row.
import { pluralRu } from '@quor/ui';
import type { ModelCatalogEntry } from '../app-state/catalog';
import { compareCodeUnits } from '../../values';

export interface ModelPricing {
  input_per_1m?: number;
  cached_per_1m?: number;
  cache_read?: number;
  output_per_1m?: number;
  per_generation?: number;
  [member: string]: unknown;
}

export interface ModelPickerItem {
  value: string;
  label: string;
  raw: string;
  vendor: string | null;
  hint: string | null;
  contextWindow: number | null;
  free: 'free' | 'weekly' | null;
  cache: boolean;
  modality: string | null;
  pricing: ModelPricing | null;
  unavailable: string | null;
}

export type PickerTab = 'all' | 'code' | 'favorites';

export const PICKER_TABS: readonly { value: PickerTab; label: string }[] = [
  { value: 'all', label: 'Все' },
  { value: 'code', label: 'Код' },
  { value: 'favorites', label: 'Избранное' },
];

export const OTHER_GROUP = 'Прочее';

function text(value: unknown): string | null {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : null;
}

function finite(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

function pricingOf(value: unknown): ModelPricing | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as ModelPricing) : null;
}

export function cachedPrice(pricing: ModelPricing | null): number | null {
  return finite(pricing?.cached_per_1m) ?? finite(pricing?.cache_read);
}

/** An item of a bare model id: nothing known of it but the id. */
export function plainItem(value: string): ModelPickerItem {
  return {
    value,
    label: value,
    raw: value,
    vendor: null,
    hint: null,
    contextWindow: null,
    free: null,
    cache: false,
    modality: null,
    pricing: null,
    unavailable: null,
  };
}

export function itemFromCatalogEntry(entry: ModelCatalogEntry): ModelPickerItem {
  const own = typeof entry.provider_id === 'string' && entry.provider_id !== '';
  const pricing = pricingOf(entry['pricing']);
  const providerModel = text(entry.provider_model_id);
  return {
    value: entry.id,
    label: text(entry.display_name) ?? (own ? (providerModel ?? entry.id) : entry.id),
    raw: own ? (providerModel ?? entry.id) : entry.id,
    vendor: text(entry.provider_family) ?? text(entry.owned_by),
    hint: own && entry.catalog_source === 'configured' ? 'задана вручную' : null,
    contextWindow: finite(entry['context_window']),
    free: entry['is_free'] === true ? 'free' : entry['weekly_free'] === true ? 'weekly' : null,
    cache: entry['has_cache'] === true || cachedPrice(pricing) !== null,
    modality: text(entry['modality']),
    pricing,
    unavailable: null,
  };
}

function haystack(item: ModelPickerItem): string {
  return [item.label, item.raw, item.value, item.vendor ?? ''].join(' ').toLowerCase();
}

const CODE_WORDS =
  /code|coder|codex|devstral|sonnet|opus|deepseek|qwen|gpt-5|gpt-4|o[134]\b|gemini.*pro|claude|r1|thinking|reasoner|kimi|minimax|glm/i;

export function isCodeModel(item: ModelPickerItem): boolean {
  const modality = (item.modality ?? 'text').toLowerCase();
  return modality === 'text' && CODE_WORDS.test(haystack(item));
}

export function filterItems(
  items: readonly ModelPickerItem[],
  query: string,
  tab: PickerTab,
  favorites: ReadonlySet<string>,
): ModelPickerItem[] {
  const q = query.trim().toLowerCase();
  return items.filter((item) => {
    if (q && !haystack(item).includes(q)) return false;
    if (tab === 'code') return isCodeModel(item);
    if (tab === 'favorites') return favorites.has(item.value);
    return true;
  });
}

const collator = new Intl.Collator('ru', { numeric: true, sensitivity: 'base' });

function compareText(a: string, b: string): number {
  return collator.compare(a, b) || compareCodeUnits(a, b);
}

export interface ModelGroup {
  name: string;
  items: ModelPickerItem[];
}

/** Groups by vendor (merged without regard to case under the first name met), sorted, "Прочее" last. */
export function groupItems(items: readonly ModelPickerItem[]): ModelGroup[] {
  const groups = new Map<string, ModelGroup>();
  for (const item of items) {
    const name = item.vendor?.trim() || OTHER_GROUP;
    const key = name.toLocaleLowerCase('ru');
    const group = groups.get(key);
    if (group) group.items.push(item);
    else groups.set(key, { name, items: [item] });
  }
  const list = [...groups.values()];
  for (const group of list) {
    group.items.sort(
      (a, b) =>
        Number(b.free !== null) - Number(a.free !== null) ||
        compareText(a.label, b.label) ||
        compareText(a.raw, b.raw) ||
        compareCodeUnits(a.value, b.value),
    );
  }
  return list.sort((a, b) => {
    if (a.name === OTHER_GROUP || b.name === OTHER_GROUP)
      return Number(a.name === OTHER_GROUP) - Number(b.name === OTHER_GROUP);
    return compareText(a.name, b.name);
  });
}

function modelsWord(n: number): string {
  return pluralRu(n, ['модель', 'модели', 'моделей']);
}

export function countLine(shown: number, total: number): string {
  if (shown === total) return `${total} ${modelsWord(total)}`;
  return `${shown} ${modelsWord(shown)} из ${total}`;
}

/** Context column: 1.2M, 128K, 512; empty for none or 0. */
export function formatContext(tokens: number | null): string {
  if (tokens === null || !Number.isFinite(tokens) || tokens <= 0) return '';
  if (tokens >= 1_000_000) return `${(tokens / 1_000_000).toFixed(1)}M`;
  if (tokens >= 1000) return `${Math.round(tokens / 1000)}K`;
  return String(tokens);
}

/** "$2.50"; below a cent three decimals without a trailing zero ("$0.005"); negative or non-finite: none. */
export function formatPrice(price: unknown): string | null {
  if (typeof price !== 'number' || !Number.isFinite(price) || price < 0) return null;
  if (price > 0 && price < 0.01) {
    const fixed = price.toFixed(3);
    return `$${fixed.endsWith('0') ? fixed.slice(0, -1) : fixed}`;
  }
  return `$${price.toFixed(2)}`;
}

export function priceColumn(item: ModelPickerItem): string {
  const input = formatPrice(item.pricing?.input_per_1m);
  const output = formatPrice(item.pricing?.output_per_1m);
  if (input !== null && output !== null) return `${input} / ${output}`;
  if (item.free === 'free') return 'Бесплатно';
  if (item.free === 'weekly') return 'Бесплатно · нед.';
  return formatPrice(item.pricing?.per_generation) ?? '';
}

export interface CacheColumn {
  text: string;
  title: string;
}

export function cacheColumn(item: ModelPickerItem): CacheColumn | null {
  if (!item.cache) return null;
  const price = formatPrice(cachedPrice(item.pricing));
  return price
    ? { text: `кэш ${price}`, title: `Кэшированный ввод: ${price} / 1M токенов` }
    : { text: 'кэш', title: 'Поддержка кэширования промпта' };
}

const MODALITY_WORDS: Record<string, string> = {
  image: 'изображения',
  video: 'видео',
  audio: 'аудио',
  embedding: 'векторы',
};

export function modalityWord(modality: string | null): string | null {
  if (!modality || modality.toLowerCase() === 'text') return null;
  return MODALITY_WORDS[modality.toLowerCase()] ?? modality;
}

const REASONING = /thinking|reasoner|\br1\b|\bo[134](?:-|\b)/i;
const CODE_TAG = /coder|codex|devstral|sonnet|opus/i;

export interface ItemTag {
  text: string;
  accented: boolean;
}

export function itemTag(item: ModelPickerItem): ItemTag | null {
  if (item.hint) return { text: item.hint, accented: false };
  const modality = modalityWord(item.modality);
  if (modality) return { text: modality, accented: false };
  const price = priceColumn(item);
  if (item.free === 'free' && price !== 'Бесплатно') return { text: 'Бесплатно', accented: true };
  if (item.free === 'weekly' && price !== 'Бесплатно · нед.') return { text: 'Неделя', accented: true };
  const words = [item.label, item.raw, item.value].join(' ');
  if (REASONING.test(words)) return { text: 'Reasoning', accented: false };
  if ((item.contextWindow ?? 0) >= 1_000_000) return { text: '1M', accented: false };
  if (CODE_TAG.test(words)) return { text: 'Код', accented: true };
  return null;
}

export type VendorMark = 'anthropic' | 'openai' | 'google' | 'deepseek' | 'qwen' | 'generic';

export function vendorMark(vendor: string | null): VendorMark {
  const v = (vendor ?? '').toLowerCase();
  if (/anthropic|claude/.test(v)) return 'anthropic';
  if (/openai|gpt/.test(v)) return 'openai';
  if (/google|gemini/.test(v)) return 'google';
  if (/deepseek/.test(v)) return 'deepseek';
  if (/qwen|alibaba/.test(v)) return 'qwen';
  return 'generic';
}

/** The popover row's detail line. */
export function detailLine(item: ModelPickerItem): string {
  const parts: string[] = [];
  const ctx = item.contextWindow;
  if (ctx !== null && ctx > 0) {
    if (ctx >= 1_000_000) parts.push(`${formatContext(ctx)} контекст`);
    else if (ctx >= 1000) parts.push(`${formatContext(ctx)} контекст`);
    else parts.push(`${ctx} токенов`);
  }
  if (item.free === 'free') parts.push('бесплатная');
  if (item.free === 'weekly') parts.push('бесплатная раз в неделю');
  const modality = modalityWord(item.modality);
  if (modality) parts.push(modality);
  if (item.hint) parts.push(item.hint);
  return parts.join(' · ');
}

export function itemTooltip(item: ModelPickerItem): string {
  return [item.vendor, item.label, item.raw].filter((p): p is string => !!p).join(' · ');
}
