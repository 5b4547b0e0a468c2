import { describe, expect, it } from 'vitest';
import { listDiagnostics } from '../../daemon/diagnostics';
import { appLogTail } from '../services/appLog';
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
});
