import { describe, expect, it, vi } from 'vitest';
import { createHookBus, type StepPayload } from './hookBus';
import { installPruner, pruneText, resolvePrunerConfig } from './pruner';
import {
  SpillConfigError,
  buildSpillPreview,
  createSpillWriter,
  installSpill,
  isSpillNotice,
  spillNotice,
  spillPath,
} from './spill';

const bytes = (s: string) => new TextEncoder().encode(s).length;
const defaults = resolvePrunerConfig();

function step(name: string, content: string, extra: Partial<StepPayload['result']> = {}): StepPayload {
  return {
    runScope: {},
    sessionId: 's',
    stepIndex: 0,
    turn: 1,
    call: { id: 'c1', name, arguments: '{}' },
    result: { content, isError: false, ...extra },
  };
}

describe('pruner', () => {
  it('prunes 9000 code points to head, marker and tail, and leaves 8000 alone', () => {
    const out = pruneText('a'.repeat(4096) + 'm'.repeat(3880) + 'z'.repeat(1024), defaults);
    expect(out?.text).toBe(`${'a'.repeat(4096)}\n…3880 chars skipped…\n${'z'.repeat(1024)}`);
    expect(pruneText('a'.repeat(8000), defaults)).toBeNull();
    expect(pruneText('a'.repeat(8192), defaults)).toBeNull();
  });

  it('keeps an emoji with its skin-tone modifier whole at the head boundary', () => {
    const thumb = '👍🏽';
    const text = 'a'.repeat(4095) + thumb + 'm'.repeat(5000) + 'z'.repeat(1024);
    const out = pruneText(text, defaults)!;
    expect(out.text.startsWith('a'.repeat(4095) + thumb + '\n…')).toBe(true);
    expect(out.headChars).toBe(4097);
  });

  it.each([
    [{ thresholdChars: 1.5 }, 'Поле thresholdChars должно быть целым числом символов (кодовых точек), получено 1.5.'],
    [{ headChars: -1 }, 'Поле headChars не может быть отрицательным, получено -1. Укажите целое значение ≥ 0.'],
    [{ thresholdChars: 0, headChars: 0, tailChars: 0 }, 'Поле thresholdChars должно быть больше нуля'],
    [
      { thresholdChars: 100, headChars: 60, tailChars: 40 },
      'Поля headChars + tailChars (60 + 40 = 100) должны быть меньше thresholdChars (100)',
    ],
  ])('refuses the configuration %j', (config, message) => {
    expect(() => installPruner(createHookBus(), config)).toThrow(message);
  });

  it('prunes tool messages in the assembled request, but not a spill preview', async () => {
    const bus = createHookBus();
    const onPruned = vi.fn();
    installPruner(bus, { onPruned });
    const preview = 'x'.repeat(9000) + '\n' + spillNotice(100, '.quorbench/spill/1-a.txt');
    const request = {
      turn: 1,
      systemPrompt: null,
      runScope: {},
      sessionId: 's',
      messages: [
        { role: 'user', content: 'y'.repeat(9000) },
        { role: 'tool', content: 'y'.repeat(9000), tool_call_id: 'c1' },
        { role: 'tool', content: preview, tool_call_id: 'c2' },
      ],
    };
    const out = (await bus.waterfall('request:assemble', request)) as typeof request;
    expect(out.messages[0]!.content).toHaveLength(9000);
    expect(out.messages[1]!.content).toContain('chars skipped');
    expect(out.messages[2]!.content).toBe(preview);
    expect(onPruned).toHaveBeenCalledWith({
      index: 1,
      omittedChars: 9000 - 4096 - 1024,
      headChars: 4096,
      tailChars: 1024,
    });
  });
});

describe('spill', () => {
  it('names spill files and recognises its notices', () => {
    expect(spillPath(17, 'ab/c?d')).toBe('.quorbench/spill/17-abcd.txt');
    expect(spillPath(17, '///')).toBe('.quorbench/spill/17-spill.txt');
    expect(spillNotice(21, 'p')).toContain('Пропущено 21 байт.');
    expect(spillNotice(22, 'p')).toContain('Пропущено 22 байта.');
    expect(spillNotice(12, 'p')).toContain('Пропущено 12 байт.');
    expect(
      isSpillNotice(
        'head\n(Пропущено 5 байтов. Полный результат сохранён в файле: /w/.quorbench/spill/x.txt. Используйте read с offset/limit или grep по этому пути.)',
      ),
    ).toBe(true);
    expect(isSpillNotice(spillNotice(5, 'elsewhere/x.txt'))).toBe(false);
  });

  it('builds a preview of head and tail that fits the limit with its notice', () => {
    const text = 'h'.repeat(60_000) + 'я'.repeat(50_000);
    const out = buildSpillPreview(text, 49_152, '.quorbench/spill/1-a.txt')!;
    const whole = `${out.preview}\n${out.notice}`;
    expect(bytes(whole)).toBeLessThanOrEqual(49_152);
    expect(bytes(whole)).toBeGreaterThan(49_000);
    expect(out.preview).toMatch(/^h+\n…\nя+$/);
    expect(out.notice).toBe(spillNotice(out.omittedBytes, '.quorbench/spill/1-a.txt'));
    expect(out.omittedBytes).toBe(bytes(text) - bytes(out.preview) + 5);
    expect(buildSpillPreview(text, 50, 'p')).toBeNull();
  });

  it('spills a 100 KiB shell result through the writer, and the preview is not pruned later', async () => {
    const bus = createHookBus();
    installPruner(bus, { persistInConversation: true });
    const write = vi.fn(async () => '.quorbench/spill/5-abc.txt');
    const onSpill = vi.fn();
    installSpill(bus, { maxInlineBytes: 49_152, write, onSpill });
    const raw = 'line\n'.repeat(20_480);
    const text = (await bus.waterfall(
      'tool:result-for-model',
      step('shell', raw.slice(0, 24_000), { rawContent: raw }),
      3,
    )) as string;
    expect(write).toHaveBeenCalledWith(raw);
    expect(bytes(text)).toBeLessThanOrEqual(49_152);
    expect(text.endsWith(spillNotice(onSpill.mock.calls[0]![0].omittedBytes, '.quorbench/spill/5-abc.txt'))).toBe(true);
    expect(isSpillNotice(text)).toBe(true);
    const request = {
      turn: 2,
      systemPrompt: null,
      runScope: {},
      sessionId: 's',
      messages: [{ role: 'tool', content: text, tool_call_id: 'c1' }],
    };
    expect(await bus.waterfall('request:assemble', request)).toBeUndefined();
  });

  it('leaves the result as it was when the write fails or the step may not spill', async () => {
    const bus = createHookBus();
    const onDiagnostic = vi.fn();
    installSpill(bus, { maxInlineBytes: 300, write: async () => Promise.reject(new Error('disk full')), onDiagnostic });
    const big = 'x'.repeat(500);
    expect(await bus.waterfall('tool:result-for-model', step('shell', big), 0, 'pruned')).toBe('pruned');
    expect(onDiagnostic).toHaveBeenCalledWith(
      'Не удалось сохранить полный результат инструмента shell: disk full. Результат показан модели без изменений.',
    );
    for (const s of [
      step('read_file', big),
      step('shell', big, { isError: true }),
      step('shell', big, { duplicate: true }),
    ]) {
      expect(await bus.waterfall('tool:result-for-model', s, 0)).toBeUndefined();
    }
    expect(onDiagnostic).toHaveBeenCalledTimes(1);
  });

  it('checks its configuration and reports a missing backend', () => {
    expect(() => installSpill(createHookBus(), { maxInlineBytes: -1, write: async () => 'p' })).toThrow(
      SpillConfigError,
    );
    const onDiagnostic = vi.fn();
    const bus = createHookBus();
    installSpill(bus, { maxInlineBytes: 10, onDiagnostic });
    expect(bus.size()).toBe(0);
    expect(onDiagnostic.mock.calls[0]![0]).toContain('не задан backend записи');
  });
});

describe('spill writer', () => {
  const base = { workspacePath: () => '/w', accessMode: () => 'read_only', now: () => 7, suffix: () => 'abc' };

  it('grants the approval that names exactly its own file and nothing else', async () => {
    const resolveApproval = vi.fn(async () => ({ content: 'ok', isError: false }));
    const execute = vi.fn(async () => ({
      content: '',
      isError: false,
      needsApproval: true,
      approvalId: 'a1',
      preview: { path: '/w/.quorbench/spill/7-abc.txt', before: '', after: 'TEXT' },
    }));
    const write = createSpillWriter({ ...base, execute, resolveApproval });
    await expect(write('TEXT')).resolves.toBe('.quorbench/spill/7-abc.txt');
    expect(execute).toHaveBeenCalledWith(
      'write_file',
      JSON.stringify({ path: '.quorbench/spill/7-abc.txt', content: 'TEXT' }),
      { accessMode: 'read_only' },
    );
    expect(resolveApproval).toHaveBeenCalledWith('a1', 'approve');

    const other = vi.fn(async () => ({
      content: '',
      isError: false,
      needsApproval: true,
      approvalId: 'a2',
      preview: { path: '/w/src/main.ts', before: '', after: 'TEXT' },
    }));
    const deny = vi.fn(async () => ({ content: 'denied', isError: true }));
    await expect(createSpillWriter({ ...base, execute: other, resolveApproval: deny })('TEXT')).rejects.toThrow(
      'не относится к файлу вытеснения',
    );
    expect(deny).toHaveBeenCalledWith('a2', 'deny');
  });

  it('needs a workspace folder and passes a refusal on', async () => {
    const execute = vi.fn(async () => ({ content: 'write_file: запись недоступна', isError: true }));
    await expect(
      createSpillWriter({ ...base, workspacePath: () => null, execute, resolveApproval: vi.fn() })('x'),
    ).rejects.toThrow('рабочая папка не выбрана: файл вытеснения записать некуда');
    await expect(createSpillWriter({ ...base, execute, resolveApproval: vi.fn() })('x')).rejects.toThrow(
      'write_file: запись недоступна',
    );
  });
});
