import { describe, expect, it } from 'vitest';
import { listDiagnostics } from '../../daemon/diagnostics';
import { appLogTail, appLogText, recordAppLog } from '../services/appLog';
import { defaultHubServices } from './services';

describe('the hub diagnostics service', () => {
  it('writes to the masked diagnostics log only, not to the problem-report log', () => {
    const before = appLogTail(50);
    defaultHubServices.logDiagnostic({ level: 'warning', source: 'runtime', message: 'repaired history, token=abc' });
    expect(listDiagnostics().at(-1)).toMatchObject({
      level: 'warn',
      source: 'runtime',
      message: 'repaired history, token=«скрыто»',
    });
    expect(appLogTail(50)).toEqual(before);
  });

  it('masks credentials written as JSON members, the same members the problem report hides', () => {
    const message = 'refresh failed: {"token":"t-123","api_key": "k-456","client_secret":"c","name":"me"}';
    defaultHubServices.logDiagnostic({ level: 'error', source: 'chat', message });
    recordAppLog('chat', message);
    expect(listDiagnostics().at(-1)!.message).toBe(
      'refresh failed: {"token":"«скрыто»","api_key": "«скрыто»","client_secret":"«скрыто»","name":"me"}',
    );
    expect(appLogText(1)).toContain(
      '{"token":"[секрет скрыт]","api_key": "[секрет скрыт]","client_secret":"[секрет скрыт]","name":"me"}',
    );
  });
});
