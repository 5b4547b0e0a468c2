import { screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { withFakeDaemon } from '../../../engine/tools/testing/fakeDaemon';
import { mountPanel } from '../testing/mountPanel';

const daemon = withFakeDaemon('tok', 'daemon');

describe('the statistics switches over the daemon', () => {
  it.each([
    [{ enabled: true }, 'Настройка не прочитана: Демон вернул статус статистики без полей enabled/autoUpdate'],
    [[{ enabled: true, autoUpdate: true }], 'Настройка не прочитана: Демон вернул не объект статуса статистики'],
  ])('an answer %j reads as %s and keeps the switches locked', async (json, text) => {
    daemon.current.route('GET /telemetry/status', { json });
    mountPanel({ section: 'data' });
    expect(await screen.findByText(text)).toBeTruthy();
    expect(screen.getByText('демон не отвечает')).toBeTruthy();
  });
});
