// Runs one grep scan off the page's main thread, so a pattern that backtracks for ever cannot freeze the UI.
import { scanGrep, type GrepJob } from './grepScan';
import { errorText } from '../../values';

self.onmessage = (event: MessageEvent<GrepJob>) => {
  try {
    self.postMessage({ ok: true, result: scanGrep(event.data) });
  } catch (error) {
    self.postMessage({ ok: false, message: errorText(error) });
  }
};
