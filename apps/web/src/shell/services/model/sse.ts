// Server-sent events read from decoded text as it arrives: lines end with LF, CRLF or a lone CR; an empty
// line ends an event; comment lines (":") are skipped; "event:" names the event and "data:" lines join.

export interface SseEvent {
  /** The "event:" name, or null when none was given. */
  event: string | null;
  /** The data lines joined with newlines. */
  data: string;
}

function fieldValue(line: string, prefixLength: number): string {
  const rest = line.slice(prefixLength);
  return rest.startsWith(' ') ? rest.slice(1) : rest;
}

export class SseReader {
  private buffer = '';
  /** A CR ended the last text: an LF at the start of the next text belongs to it. */
  private pendingCr = false;
  private eventName: string | null = null;
  private dataLines: string[] = [];
  private dataChars = 0;
  /** Whether any data line was seen for the current event. */
  private hasData = false;

  /** Characters held for the unfinished line and the unfinished event. */
  pendingChars(): number {
    return this.buffer.length + this.dataChars;
  }

  /** The held text, for measuring its UTF-8 size. */
  pendingText(): string {
    return this.dataLines.join('\n') + this.buffer;
  }

  /** Feeds decoded text; answers the events it completed. */
  push(text: string): SseEvent[] {
    const out: SseEvent[] = [];
    const n = text.length;
    let start = this.pendingCr && text.charCodeAt(0) === 10 ? 1 : 0;
    this.pendingCr = false;
    // Next positions of each terminator, searched again only once passed.
    let lf = text.indexOf('\n', start);
    let cr = text.indexOf('\r', start);
    while (lf !== -1 || cr !== -1) {
      const at = cr === -1 || (lf !== -1 && lf < cr) ? lf : cr;
      const line = this.buffer === '' ? text.slice(start, at) : this.buffer + text.slice(start, at);
      this.buffer = '';
      this.line(line, out);
      start = at + 1;
      if (at === cr) {
        if (start < n) {
          if (text.charCodeAt(start) === 10) start += 1;
        } else {
          this.pendingCr = true;
        }
      }
      if (lf !== -1 && lf < start) lf = text.indexOf('\n', start);
      if (cr !== -1 && cr < start) cr = text.indexOf('\r', start);
    }
    if (start < n) this.buffer += text.slice(start);
    return out;
  }

  /** The end of the body: the last line and the last event count as complete. */
  finish(): SseEvent[] {
    const out: SseEvent[] = [];
    if (this.buffer !== '') {
      const line = this.buffer;
      this.buffer = '';
      this.line(line, out);
    }
    this.line('', out);
    return out;
  }

  private line(line: string, out: SseEvent[]): void {
    if (line === '') {
      if (this.hasData) out.push({ event: this.eventName, data: this.dataLines.join('\n') });
      this.eventName = null;
      this.dataLines = [];
      this.dataChars = 0;
      this.hasData = false;
      return;
    }
    if (line.startsWith(':')) return;
    if (line.startsWith('event:')) {
      const name = fieldValue(line, 6).trim();
      this.eventName = name === '' ? null : name;
      return;
    }
    if (line.startsWith('data:')) {
      const value = fieldValue(line, 5);
      this.dataLines.push(value);
      this.dataChars += value.length + 1;
      this.hasData = true;
    }
  }
}
