// The line scan of the virtual grep, shared by the worker and the in-page fallback. A pattern that does not
// compile is searched for as plain text.

export const MAX_GREP_MATCHES = 200;
export const MAX_GREP_LINE_CHARS = 1000;

export interface GrepJob {
  pattern: string;
  caseInsensitive: boolean;
  /** [path, content] in scan order. */
  files: [string, string][];
}

export interface GrepJobResult {
  matches: string[];
  truncated: boolean;
}

function lineTester(pattern: string, caseInsensitive: boolean): (line: string) => boolean {
  try {
    const regex = new RegExp(pattern, caseInsensitive ? 'i' : '');
    return (line) => regex.test(line);
  } catch {
    if (!caseInsensitive) return (line) => line.includes(pattern);
    const needle = pattern.toLocaleLowerCase();
    return (line) => line.toLocaleLowerCase().includes(needle);
  }
}

export function scanGrep(job: GrepJob): GrepJobResult {
  const test = lineTester(job.pattern, job.caseInsensitive);
  const matches: string[] = [];
  for (const [path, content] of job.files) {
    const lines = content.split('\n');
    for (let i = 0; i < lines.length; i += 1) {
      const line = lines[i]!;
      if (!test(line)) continue;
      matches.push(`${path}:${i + 1}: ${line.slice(0, MAX_GREP_LINE_CHARS)}`);
      if (matches.length >= MAX_GREP_MATCHES) return { matches, truncated: true };
    }
  }
  return { matches, truncated: false };
}
