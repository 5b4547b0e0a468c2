import { describe, expect, it } from 'vitest';
import { listDiagnostics } from '../../daemon/diagnostics';
import { appLogTail } from '../appLog';
import { defaultHubServices } from './services';

describe('the hub diagnostics service', () => {
  it('writes to the masked diagnostics log and to the application log', () => {
    defaultHubServices.logDiagnostic({ level: 'warning', source: 'runtime', message: 'repaired history, token=abc' });
    expect(listDiagnostics().at(-1)).toMatchObject({ level: 'warn', source: 'runtime', message: 'repaired history, token=«скрыто»' });
    expect(appLogTail(1)[0]?.kind).toBe('warning:runtime');
  });
});
