import { describe, expect, it } from 'vitest';
import type { MediaModel } from './mediaApi';
import {
  groupModels,
  modelFacts,
  modelForIntent,
  parameterFields,
  parseNumberInput,
  placeMediaList,
  priceLine,
  pricingSummary,
  radioColumns,
  sourceBlockText,
  sourceInputVerdict,
} from './mediaModels';

const m = (id: string, extra: Partial<MediaModel> = {}): MediaModel => ({ id, kind: 'image', ...extra });

describe('model picker order', () => {
  it('groups by family, case-folded, "Прочее" last even after Cyrillic; numeric order within a group', () => {
    const models = [
      m('x', { provider_family: '  ' }),
      m('y'),
      m('a10', { display_name: 'Gen 10', provider_family: 'Alpha' }),
      m('a9', { display_name: 'Gen 9', provider_family: 'alpha' }),
      m('z', { provider_family: 'Яндекс' }),
      m('v', { provider_family: 'Beta', kind: 'video' }),
    ];
    const groups = groupModels(models, '');
    expect(groups.map((g) => [g.name, g.models.map((x) => x.id)])).toEqual([
      ['Яндекс', ['z']],
      ['Alpha', ['a9', 'a10']],
      ['Beta', ['v']],
      ['Прочее', ['x', 'y']],
    ]);
    expect(groupModels(models, '', 'video').map((g) => g.name)).toEqual(['Beta']);
    expect(groupModels(models, ' GEN 1', undefined).flatMap((g) => g.models.map((x) => x.id))).toEqual(['a10']);
    expect(groupModels(models, 'alpha').flatMap((g) => g.models).length).toBe(2);
  });

  it('modelForIntent keeps a fitting model, else takes the first of the kind', () => {
    const list = [m('i1'), m('v1', { kind: 'video' }), m('v2', { modality: 'video', kind: 'image' })];
    expect(modelForIntent(list, 'v2', 'video')?.id).toBe('v2');
    expect(modelForIntent(list, 'i1', 'video')?.id).toBe('v1');
    expect(modelForIntent([m('i1')], 'i1', 'video')).toBeNull();
  });
});

describe('prices and facts', () => {
  it('summarises pricing members and the from amount', () => {
    const summary = pricingSummary({
      per_image_microusd: '40000',
      from_microusd: 1234.5,
      unit: ' image ',
      quote_required: 'yes',
      note_microusd: 'x',
    });
    expect(summary).toEqual({
      entries: [
        { key: 'per_image_microusd', label: 'per image', amount: '$0.04' },
        { key: 'from_microusd', label: 'from', amount: '$0.001235' },
      ],
      fromLabel: '$0.001235',
      unit: 'image',
      quoteRequired: false,
    });
  });

  it.each([
    [{ per_image_microusd: 40000, unit: 'image' }, 'от $0.04 · image'],
    [{ unit: 'second' }, 'second'],
    [{ quote_required: true }, 'цена по запросу'],
    [{}, null],
    [null, null],
  ])('priceLine(%j) is %j', (pricing, line) => {
    expect(priceLine(pricing)).toBe(line);
  });

  it('lists only the facts a model gives, in their order', () => {
    const rows = modelFacts(
      m('id', {
        provider_family: ' Acme ',
        modality: 'video',
        is_package: false,
        context_window: 1_250_000,
        has_cache: true,
        pricing: { quote_required: true },
        deprecation: { sunset_at: '2027-01-01' },
      }),
    );
    expect(rows.map((r) => [r.label, r.value])).toEqual([
      ['Провайдер', 'Acme'],
      ['Модальность', 'Видео'],
      ['Пакетная оплата', 'недоступна'],
      ['Контекст', '1.3M'],
      ['Кэш', 'есть'],
      ['Точная цена', 'по запросу перед запуском'],
      ['Вывод из эксплуатации', '2027-01-01'],
    ]);
    expect(modelFacts(m('id', { context_window: 32_768 })).find((r) => r.label === 'Контекст')?.value).toBe('33K');
  });
});

describe('source verdict', () => {
  const video = (extra: Partial<MediaModel>) => m('vid', { kind: 'video', ...extra });
  it.each<[string, Partial<MediaModel> | null, unknown, number, string, string[]]>([
    ['no sources', {}, 'video', 0, 'allowed', []],
    ['no model', null, 'video', 1, 'unknown', []],
    ['operations with hyphens', { operations: ['image-to-video'] }, 'video', 1, 'allowed', ['operations']],
    ['operations with one usable entry of three', { operations: ['generate', '', 5] }, 'video', 1, 'unknown', []],
    [
      'text-only schema, silent operations',
      { capabilities: { input_schema: { properties: { prompt: {}, seed: {} } } } },
      'video',
      2,
      'blocked',
      ['capabilities.input_schema'],
    ],
    [
      'a key outside both sets',
      { capabilities: { input_schema: { properties: { prompt: {}, motion_bucket: {} } } } },
      'video',
      1,
      'unknown',
      [],
    ],
    [
      'a source key in the schema',
      { operations: ['generate'], capabilities: { input_schema: { properties: { 'Init Image': {} } } } },
      'video',
      1,
      'allowed',
      ['capabilities.input_schema'],
    ],
    [
      'both say text-only',
      { operations: ['t2v'], capabilities: { input_schema: { prompt: {} } } },
      'video',
      1,
      'blocked',
      ['operations', 'capabilities.input_schema'],
    ],
    [
      'an unreadable properties member',
      { capabilities: { input_schema: { prompt: {}, properties: 5 } } },
      'video',
      1,
      'unknown',
      [],
    ],
    ['silent on both', {}, 'video', 1, 'unknown', []],
  ])('%s', (_name, extra, intent, count, verdict, evidence) => {
    const result = sourceInputVerdict({ sourceCount: count, model: extra === null ? null : video(extra), intent });
    expect([result.verdict, result.evidence]).toEqual([verdict, evidence]);
  });

  it('a kind clash blocks before the operations are read, and names what the model makes', () => {
    const model = m('img', { display_name: 'Painter', kind: 'image', operations: ['image_to_video'] });
    const result = sourceInputVerdict({ sourceCount: 1, model, intent: 'video' });
    expect(result).toEqual({
      verdict: 'blocked',
      reason: 'Модель «Painter» создаёт изображения, а запрошено видео: исходники для этой модели недопустимы.',
      evidence: ['kind'],
    });
    expect(sourceBlockText(model, 'video')).toBe(
      'Модель Painter создаёт изображения. Уберите исходники или выберите модель, которая принимает исходные изображения.',
    );
    expect(sourceBlockText(video({ display_name: 'Clip' }), 'video')).toBe(
      'Модель Clip принимает только текст. Уберите исходники или выберите модель с поддержкой исходного изображения.',
    );
  });
});

describe('parameter fields', () => {
  it('reads types, enums, bounds, defaults and required names from the schema', () => {
    const model = m('p', {
      capabilities: {
        input_schema: {
          required: ['steps'],
          properties: {
            steps: { type: 'integer', minimum: '1', maximum: 50, multipleOf: 0, default: 20, title: ' Шаги ' },
            style: { type: 'string', enum: [' vivid ', 'vivid', 3, true, null, ''] },
            ratio: { enum: { values: ['1:1'] } },
            hdr: { type: 'boolean', default: undefined },
            bad: { type: 'enum' },
            free: { type: 'object' },
            note: { type: 'String', description: '  ' },
            '': { type: 'string' },
          },
        },
      },
    });
    expect(parameterFields(model)).toEqual([
      { name: 'steps', label: 'Шаги', type: 'number', required: true, min: 1, max: 50, default: 20 },
      {
        name: 'style',
        label: 'style',
        type: 'enum',
        required: false,
        options: ['vivid', '3', 'да'].map((v) => ({ value: v, label: v })),
      },
      { name: 'ratio', label: 'ratio', type: 'enum', required: false, options: [{ value: '1:1', label: '1:1' }] },
      { name: 'hdr', label: 'hdr', type: 'boolean', required: false, default: null },
      { name: 'note', label: 'note', type: 'string', required: false },
    ]);
    expect(
      parameterFields(m('flat', { capabilities: { input_schema: { seed: { type: 'number' } } } })).map((f) => f.name),
    ).toEqual(['seed']);
    expect(parameterFields(m('none'))).toEqual([]);
  });

  it.each([
    ['1,5', 1.5],
    [' 2 ', 2],
    [',', null],
    ['', null],
    ['abc', null],
  ])('a typed number %j reads as %j', (text, value) => {
    expect(parseNumberInput(text)).toBe(value);
  });

  it.each([
    [1, 5, 1],
    [2, 5, 2],
    [3, 5, 3],
    [4, 5, 4],
    [6, 5, 3],
    [7, 5, null],
    [2, 23, null],
  ])('%i options of %i characters: %j radio columns', (count, length, columns) => {
    const options = Array.from({ length: count }, (_, i) => ({ label: String(i).padEnd(length, 'x') }));
    expect(radioColumns(options)).toBe(columns);
  });
});

describe('list box placement', () => {
  it('opens upwards when there is little room below and more above', () => {
    expect(placeMediaList({ left: 20, top: 400, bottom: 430, width: 100 }, { width: 1000, height: 530 })).toEqual({
      left: 20,
      width: 220,
      maxHeight: 300,
      up: true,
      bottom: 134,
    });
  });

  it('opens downwards, kept inside a narrow viewport, and stays in flow without a viewport', () => {
    expect(placeMediaList({ left: 150, top: 10, bottom: 40, width: 300 }, { width: 200, height: 600 })).toEqual({
      left: 8,
      width: 184,
      maxHeight: 300,
      up: false,
      top: 44,
    });
    expect(placeMediaList({ left: 0, top: 0, bottom: 10, width: 10 }, { width: 0, height: 600 })).toBeNull();
  });
});
