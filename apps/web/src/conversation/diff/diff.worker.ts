// The diff engine off the main thread: one reply per request, in order.
import { computeDiffReply, type DiffRequest } from './protocol';

self.onmessage = (event: MessageEvent<DiffRequest>) => {
  self.postMessage(computeDiffReply(event.data));
};
