import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { TaskDrawer } from '../panels/TaskDrawer';
import HelpAboutDialog, { HelpAboutContent, NO_UPDATE_INFO, type UpdatePresenter } from './HelpAboutDialog';
import {
  NO_CHECK_YET,
  downloadFailureText,
  formatSizeMiB,
  installNote,
  releaseDate,
  updateStatusNote,
  type UpdateState,
} from './updateText';

const IDLE_INSTALL = { step: 'idle', message: '', fileName: null, canRestart: false };

function state(over: Partial<UpdateState> = {}): UpdateState {
  return { phase: 'idle', decision: null, message: '', lastCheckedAt: null, install: IDLE_INSTALL, ...over };
}

function available(candidates: { kind: string; size: number; url: string }[], manifest = {}): UpdateState {
  return state({
    phase: 'available',
    message: 'Доступна версия 0.11.0\nИсправления',
    lastCheckedAt: Date.UTC(2026, 0, 2, 10, 0),
    decision: {
      status: 'available',
      manifest: {
        version: '0.11.0',
        pubDate: '2026-01-05T12:00:00Z',
        notes: ' Исправления ',
        hasInventory: true,
        ...manifest,
      },
      candidates,
    },
  });
}

function presenter(s: UpdateState): UpdatePresenter {
  return { state: s, checkingText: 'Проверяем обновления…', checkNow: vi.fn(), install: vi.fn(), restart: vi.fn() };
}

describe('update texts', () => {
  it.each<[string, string, string | null, string]>([
    [
      'a timeout without a file name names the last segment of the address',
      'operation timed out: https://dl.example/pkg/quorbench_0.11.0_amd64.deb',
      null,
      'Не удалось скачать quorbench_0.11.0_amd64.deb: истекло время загрузки — попробуйте снова.',
    ],
    [
      'a timeout with a file name',
      'TimedOut',
      ' q.rpm ',
      'Не удалось скачать q.rpm: истекло время загрузки — попробуйте снова.',
    ],
    [
      'an unread body counts as a timeout',
      'response body could not be read',
      null,
      'Истекло время загрузки — попробуйте снова.',
    ],
    [
      'no connection, no name',
      'dns error: failed to lookup address',
      null,
      'Нет связи с сервером обновлений — попробуйте снова.',
    ],
    [
      'no connection names the host of a bare address',
      'connection refused https://dl.example',
      null,
      'Не удалось скачать dl.example: нет связи с сервером — попробуйте снова.',
    ],
    [
      'any other text keeps only address labels',
      'HTTP 404 for https://dl.example/a/b.deb?x=1',
      'b.deb',
      'HTTP 404 for b.deb',
    ],
  ])('%s', (_name, message, fileName, text) => {
    expect(downloadFailureText(message, fileName)).toBe(text);
  });

  it.each<[unknown, string]>([
    [104857600, '100,0 МиБ'],
    [1572864, '1,5 МиБ'],
    [-1, '0,0 МиБ'],
    ['12', '0,0 МиБ'],
  ])('size %s → %s', (bytes, text) => {
    expect(formatSizeMiB(bytes)).toBe(text);
  });

  it('status note: checking text, first-check note, message without trailing notes', () => {
    expect(updateStatusNote(state({ phase: 'checking' }), 'Проверяем…')).toBe('Проверяем…');
    expect(updateStatusNote(state(), 'x')).toBe(NO_CHECK_YET);
    expect(updateStatusNote(available([]), 'x')).toBe('Доступна версия 0.11.0');
    expect(releaseDate('2026-01-05T23:30:00-02:00')).toBe('06.01.2026');
    expect(releaseDate('soon')).toBeNull();
  });

  it('install note: none when idle, empty or repeating the status; the failure text when failed', () => {
    expect(installNote(state({ install: { ...IDLE_INSTALL, message: 'x' } }))).toBeNull();
    expect(
      installNote(
        state({
          message: 'same',
          install: { step: 'downloading', message: ' same ', fileName: null, canRestart: false },
        }),
      ),
    ).toBeNull();
    expect(
      installNote(state({ install: { step: 'failed', message: 'timeout', fileName: 'a.deb', canRestart: false } })),
    ).toBe('Не удалось скачать a.deb: истекло время загрузки — попробуйте снова.');
  });
});

describe('HelpAboutContent', () => {
  it('a build without a version text shows dev, the missing build number and the warning', () => {
    render(<HelpAboutContent version="dev" />);
    expect(screen.getByText('Версия dev (номер сборки не передан)')).toBeTruthy();
    expect(
      screen.getByText('Эта сборка не получила номер версии. Показано «dev» — это не версия релиза.'),
    ).toBeTruthy();
  });

  it('without an update checker it says there is no update information and offers no check', () => {
    render(<HelpAboutContent />);
    expect(screen.getByText('Версия 0.10.2')).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe(NO_UPDATE_INFO);
    expect(screen.getByRole('button', { name: 'Проверить обновления' })).toHaveProperty('disabled', true);
  });

  it('before any completed check: the first-check note and no last-check line', () => {
    render(<HelpAboutContent updates={presenter(state())} />);
    expect(screen.getByRole('status').textContent).toBe(NO_CHECK_YET);
    expect(screen.queryByText(/Последняя завершённая проверка/)).toBeNull();
  });

  it('one deb candidate of 100 MiB: a plain "Установить" named by kind and size, and the candidates line', () => {
    const p = presenter(available([{ kind: 'deb', size: 104857600, url: 'https://dl/x.deb' }]));
    render(<HelpAboutContent updates={p} />);
    const button = screen.getByRole('button', { name: 'Установить .deb (100,0 МиБ)' });
    expect(button.textContent).toBe('Установить');
    expect(screen.getByText('100,0 МиБ · .deb')).toBeTruthy();
    expect(screen.getByText('Версия: 0.11.0 · дата выпуска: 05.01.2026')).toBeTruthy();
    expect(within(screen.getByRole('region', { name: 'Примечания к выпуску' })).getByText('Исправления')).toBeTruthy();
    expect(screen.getByText(/^Последняя завершённая проверка: .+\.$/)).toBeTruthy();
    fireEvent.click(button);
    expect(p.install).toHaveBeenCalledWith('deb');
  });

  it('two candidates name their kinds; none says why, by inventory', () => {
    const { unmount } = render(
      <HelpAboutContent
        updates={presenter(
          available([
            { kind: 'deb', size: 1, url: 'a' },
            { kind: 'rpm', size: 2, url: 'b' },
          ]),
        )}
      />,
    );
    expect(screen.getAllByRole('button', { name: /^Установить \./ }).map((b) => b.textContent)).toEqual([
      'Установить .deb',
      'Установить .rpm',
    ]);
    unmount();
    render(<HelpAboutContent updates={presenter(available([], { hasInventory: false }))} />);
    expect(screen.getByText(/В манифесте нет списка файлов/)).toBeTruthy();
  });

  it('"Проверить" is disabled while checking; "Рестарт" appears when a restart is possible', () => {
    const p = presenter(
      state({ phase: 'checking', install: { step: 'installed', message: 'Готово', fileName: null, canRestart: true } }),
    );
    render(<HelpAboutContent updates={p} />);
    expect(screen.getByRole('button', { name: 'Проверить обновления' })).toHaveProperty('disabled', true);
    fireEvent.click(screen.getByRole('button', { name: 'Перезапустить' }));
    expect(p.restart).toHaveBeenCalled();
    expect(screen.getByText('Готово')).toBeTruthy();
  });
});

describe('HelpAboutDialog', () => {
  it('renders nothing while closed; open, focuses "Закрыть" first and closes with it and with Escape', () => {
    const onClose = vi.fn();
    const { rerender } = render(<HelpAboutDialog open={false} onClose={onClose} />);
    expect(screen.queryByRole('dialog')).toBeNull();
    rerender(<HelpAboutDialog open onClose={onClose} />);
    const dialog = screen.getByRole('dialog', { name: 'Справка и о программе' });
    expect(dialog.textContent).toContain('Esc — закрыть · Tab — по элементам окна');
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Закрыть' }));
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть' }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('gives way to a drawer opened above it, so the two never stay open together', () => {
    const onClose = vi.fn();
    const { rerender } = render(<HelpAboutDialog open onClose={onClose} />);
    rerender(
      <>
        <HelpAboutDialog open onClose={onClose} />
        <TaskDrawer title="Устройства" onClose={() => undefined} />
      </>,
    );
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
