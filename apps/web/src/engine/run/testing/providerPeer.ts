// The loopback model provider of the run-loop suites: started once per file, forgotten after each test, with
// the loop's process-wide output-limit switch put back. Only tests import this file.
import { afterAll, afterEach, beforeAll } from 'vitest';
import { startFakeProvider, type FakeProvider } from '../../../shell/services/api/testing/fakeProvider';
import { maxTokensSwitch } from '../loopParts';

export function providerPeerPerFile(): FakeProvider {
  let peer: FakeProvider | null = null;
  const started = (): FakeProvider => {
    if (!peer) throw new Error('the provider starts in beforeAll');
    return peer;
  };
  beforeAll(async () => {
    peer = await startFakeProvider();
  });
  afterAll(() => started().close());
  afterEach(() => {
    started().reset();
    maxTokensSwitch.reset();
  });
  return {
    get url() {
      return started().url;
    },
    get requests() {
      return started().requests;
    },
    script: (path, ...behaviours) => started().script(path, ...behaviours),
    fallback: (path, behaviour) => started().fallback(path, behaviour),
    reset: () => started().reset(),
    close: () => started().close(),
  };
}
