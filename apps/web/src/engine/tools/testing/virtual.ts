// A virtual file map for the tool tests.
import { inlineGrepRunner } from '../grepRunner';
import type { VirtualFileStore, VirtualToolEnv } from '../virtualWorkspace';

export function memoryFiles(seed: Record<string, string> = {}): VirtualFileStore & { files: Record<string, string> } {
  const files = { ...seed };
  return {
    files,
    getFiles: () => ({ ...files }),
    readFile: (_scope, path) => (Object.prototype.hasOwnProperty.call(files, path) ? files[path]! : null),
    writeFile: (_scope, path, content) => {
      files[path] = content;
    },
  };
}

export const SCOPE = { workspaceId: 'ws', sessionId: 's1' };

export function virtualEnv(
  seed: Record<string, string> = {},
): VirtualToolEnv & { store: ReturnType<typeof memoryFiles> } {
  return { store: memoryFiles(seed), scope: SCOPE, grep: inlineGrepRunner };
}
