import { describe, expect, it } from 'vitest';
import { SseReader, type SseEvent } from './sse';

function read(pieces: string[]): SseEvent[] {
  const reader = new SseReader();
  return [...pieces.flatMap((p) => reader.push(p)), ...reader.finish()];
}

describe('SseReader', () => {
  it.each([
    {
      what: 'data lines join with newlines; one space after the colon is dropped',
      pieces: ['data: a\ndata:b\ndata:  c\n\n'],
      want: [{ event: null, data: 'a\nb\n c' }],
    },
    {
      what: 'the event name lasts one event',
      pieces: ['event: error\ndata: x\n\ndata: y\n\n'],
      want: [
        { event: 'error', data: 'x' },
        { event: null, data: 'y' },
      ],
    },
    {
      what: 'comments and unknown fields are skipped; an event without data is none',
      pieces: [': ping\n\nid: 7\nretry: 5\n\nevent: e\n\n'],
      want: [],
    },
    {
      what: 'a CR at the end of a read and the LF at the start of the next are one line end',
      pieces: ['data: a\r', '\n\r', '\ndata: b\r\r'],
      want: [
        { event: null, data: 'a' },
        { event: null, data: 'b' },
      ],
    },
    {
      what: 'a lone CR before other text ends a line',
      pieces: ['data: a\r', 'data: b\r\r'],
      want: [{ event: null, data: 'a\nb' }],
    },
    {
      what: 'the last event without a blank line is given at the end',
      pieces: ['data: tail'],
      want: [{ event: null, data: 'tail' }],
    },
    {
      what: 'a line cut across reads is joined',
      pieces: ['da', 'ta: {"a"', ':1}\n', '\n'],
      want: [{ event: null, data: '{"a":1}' }],
    },
  ])('$what', ({ pieces, want }) => {
    expect(read(pieces)).toEqual(want);
  });
});
