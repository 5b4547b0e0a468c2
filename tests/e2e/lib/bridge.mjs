// The fake host bridge: installed under the host's internal name before the page's scripts run,
// it records every invoke and answers from the test's script of answers.

/**
 * answers: { [command]: answer | answer[] } where an answer is { resolve: value }, { reject: value }
 * (an object or any other value), { rejectText: text }, each optionally with delayMs. A list is used
 * in turn, its last answer repeating. Commands without an answer reject like the shell:
 * "Command {name} not found".
 * mode: "bridge" (default), "undefined" (the internal name present with the value undefined), "none".
 */
export async function installFakeHost(page, { answers = {}, mode = 'bridge' } = {}) {
  await page.addInitScript(
    ({ answers, mode }) => {
      const calls = [];
      const listeners = new Map();
      const callbacks = new Map();
      let nextCallback = 1;
      let nextEvent = 1;
      const used = new Map();
      const pick = (cmd) => {
        const entry = answers[cmd];
        if (!Array.isArray(entry)) return entry;
        const n = used.get(cmd) ?? 0;
        used.set(cmd, n + 1);
        return entry[Math.min(n, entry.length - 1)];
      };
      const later = (ms, fn) => (ms ? new Promise((ok) => setTimeout(ok, ms)).then(fn) : Promise.resolve().then(fn));
      const internals = {
        invoke(cmd, args = {}, options) {
          calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? null)), options: options ?? null });
          if (cmd === 'plugin:event|listen') {
            const id = nextEvent++;
            listeners.set(id, { event: args.event, handler: args.handler });
            return Promise.resolve(id);
          }
          if (cmd === 'plugin:event|unlisten') {
            listeners.delete(args.eventId);
            return Promise.resolve(null);
          }
          const answer = pick(cmd);
          if (!answer) return Promise.reject(`Command ${cmd} not found`);
          return later(answer.delayMs, () => {
            if ('resolve' in answer) return answer.resolve;
            if ('rejectText' in answer) throw answer.rejectText;
            throw answer.reject;
          });
        },
        transformCallback(fn, once = false) {
          const id = nextCallback++;
          callbacks.set(id, { fn, once });
          return id;
        },
        unregisterCallback(id) {
          callbacks.delete(id);
        },
      };
      window.__quorFakeHost = {
        calls,
        emit(event, payload) {
          let delivered = 0;
          for (const [id, entry] of listeners) {
            if (entry.event !== event) continue;
            const cb = callbacks.get(entry.handler);
            if (!cb) continue;
            if (cb.once) callbacks.delete(entry.handler);
            cb.fn({ event, id, payload });
            delivered += 1;
          }
          return delivered;
        },
      };
      if (mode === 'bridge') window.__QUOR_INTERNALS__ = internals;
      else if (mode === 'undefined') window.__QUOR_INTERNALS__ = undefined;
    },
    { answers, mode },
  );
}

export function hostCalls(page) {
  return page.evaluate(() => window.__quorFakeHost?.calls ?? []);
}

export function emitHostEvent(page, event, payload) {
  return page.evaluate(([e, p]) => window.__quorFakeHost.emit(e, p), [event, payload]);
}
