// A companion relay on loopback for tests: pairings with their phases and tokens, the command queue, snapshots,
// receipts and revoke, plus switches for the faults a real relay shows (expiry, error statuses, rate limits,
// an offline desktop, dropped sockets and commands delivered twice). Used by page unit tests and the e2e suite.
import { randomBytes } from 'node:crypto';
import { createServer } from 'node:http';

const token = (bytes) => randomBytes(bytes).toString('base64url');

export async function startRelay(options = {}) {
  const state = {
    protocol: options.protocol ?? 2,
    vapidPublicKey: options.vapidPublicKey ?? '',
    authRequired: options.authRequired ?? false,
    pairingKey: options.pairingKey ?? null,
    /** Added to the relay's clock in every `serverNow`. */
    skewMs: options.skewMs ?? 0,
    /** Each entry: { action, status, code?, times, drop? }; the first matching one answers instead of the relay. */
    faults: [],
    /** When set, the next desktop poll hands out every command again, acknowledged or not. */
    redeliver: false,
    requests: [],
    pairings: new Map(),
  };
  const now = () => Date.now() + state.skewMs;

  function fault(action) {
    const index = state.faults.findIndex((f) => f.action === action || f.action === '*');
    if (index < 0) return null;
    const f = state.faults[index];
    f.times = (f.times ?? 1) - 1;
    if (f.times <= 0) state.faults.splice(index, 1);
    return f;
  }

  function bearer(req) {
    const header = req.headers.authorization ?? '';
    return header.startsWith('Bearer ') ? header.slice(7) : null;
  }

  function deadline(pairing) {
    return pairing.phase === 'waiting' ? pairing.expiresAt : pairing.sessionExpiresAt;
  }

  function handle(action, req, body, pairing) {
    const who = bearer(req);
    switch (action) {
      case 'health':
        return [200, { protocol: state.protocol, vapidPublicKey: state.vapidPublicKey, pairingAuthenticationRequired: state.authRequired }];
      case 'create': {
        const proof = typeof body.subjectProof === 'string' && body.subjectProof !== '';
        if (state.authRequired && !proof && (!state.pairingKey || who !== state.pairingKey)) return [401, { code: 'pairing_key_required' }];
        const p = {
          id: token(16),
          desktopToken: token(32),
          claimSecret: token(32),
          mobileToken: null,
          phase: 'waiting',
          claimId: null,
          proof: null,
          subject: proof ? String(body.subject ?? '') : null,
          expiresAt: now() + (options.claimTtlMs ?? 600_000),
          sessionExpiresAt: now() + 30 * 86_400_000,
          snapshot: null,
          pushes: [],
          commands: [],
          ack: 0,
          desktopSeenAt: 0,
          resync: false,
          revoked: false,
        };
        state.pairings.set(p.id, p);
        return [200, { id: p.id, desktopToken: p.desktopToken, claimSecret: p.claimSecret, subject: p.subject, expiresAt: p.expiresAt, sessionExpiresAt: p.sessionExpiresAt }];
      }
    }
    if (!pairing) return [404, { code: 'unknown_pairing' }];
    if (pairing.revoked) return [410, { code: 'pairing_revoked' }];
    if (deadline(pairing) <= now()) return [410, { code: 'pairing_expired' }];
    const desktop = who !== null && who === pairing.desktopToken;
    const phone = who !== null && who === pairing.mobileToken;
    switch (action) {
      case 'desktop-poll': {
        if (!desktop) return [401, { code: 'invalid_token' }];
        pairing.desktopSeenAt = now();
        if (Number.isSafeInteger(body.ackCommandSeq)) {
          pairing.ack = Math.max(pairing.ack, body.ackCommandSeq);
          pairing.commands = pairing.commands.filter((c) => c.envelope.sequence > pairing.ack);
        }
        if (body.snapshot) {
          pairing.snapshot = body.snapshot;
          if (body.push) pairing.pushes.push(body.push);
          return [200, { ok: true }];
        }
        const reply = { phase: pairing.phase, resyncRequested: pairing.resync, subject: pairing.subject, expiresAt: pairing.expiresAt, sessionExpiresAt: pairing.sessionExpiresAt, serverNow: now() };
        pairing.resync = false;
        if (pairing.phase === 'claimed') Object.assign(reply, { claimId: pairing.claimId, proof: pairing.proof });
        const commands = state.redeliver ? pairing.allCommands ?? [] : pairing.commands;
        state.redeliver = false;
        reply.commands = commands.map((c) => c.envelope);
        return [200, reply];
      }
      case 'confirm':
        if (!desktop) return [401, { code: 'invalid_token' }];
        if (pairing.phase !== 'claimed' || body.claimId !== pairing.claimId) return [409, { code: 'invalid_claim' }];
        pairing.phase = 'confirmed';
        return [200, { sessionExpiresAt: pairing.sessionExpiresAt }];
      case 'claim':
        if (pairing.phase !== 'waiting') return [409, { code: 'pairing_used' }];
        if (body.secret !== pairing.claimSecret || !body.proof) return [403, { code: 'invalid_claim' }];
        pairing.mobileToken = token(32);
        pairing.claimId = token(12);
        pairing.proof = body.proof;
        pairing.phase = 'claimed';
        return [200, { protocol: state.protocol, mobileToken: pairing.mobileToken, expiresAt: pairing.sessionExpiresAt, serverNow: now() }];
      case 'mobile-poll':
        if (!phone) return [401, { code: 'invalid_token' }];
        if (body.resync === true) pairing.resync = true;
        if (state.desktopOffline) return [503, { code: 'desktop_offline' }];
        return [200, { phase: pairing.phase, expiresAt: pairing.sessionExpiresAt, desktopSeenAt: state.desktopSeenAt ?? pairing.desktopSeenAt, serverNow: now(), snapshot: pairing.snapshot, receipts: [] }];
      case 'command':
        if (!phone) return [401, { code: 'invalid_token' }];
        if (pairing.phase !== 'confirmed') return [409, { code: 'confirmation_required' }];
        if (!body.envelope || typeof body.requestId !== 'string') return [400, { code: 'invalid_command' }];
        pairing.commands.push({ requestId: body.requestId, envelope: body.envelope });
        (pairing.allCommands ??= []).push({ requestId: body.requestId, envelope: body.envelope });
        return [200, { ok: true }];
      case 'revoke':
        if (!desktop && !phone) return [401, { code: 'invalid_token' }];
        pairing.revoked = true;
        return [200, { ok: true }];
      default:
        return [404, { code: 'not_found' }];
    }
  }

  const server = createServer((req, res) => {
    res.setHeader('Access-Control-Allow-Origin', '*');
    res.setHeader('Access-Control-Allow-Headers', 'Content-Type, Authorization');
    res.setHeader('Access-Control-Allow-Methods', 'GET, POST, OPTIONS');
    if (req.method === 'OPTIONS') return res.writeHead(204).end();
    req.setEncoding('utf8');
    let raw = '';
    req.on('data', (chunk) => (raw += chunk));
    req.on('end', () => {
      const url = new URL(req.url, 'http://relay');
      const match = /^\/v1\/pairings\/([^/]+)\/([a-z-]+)$/.exec(url.pathname);
      const action = url.pathname === '/health' ? 'health' : url.pathname === '/v1/pairings' ? 'create' : match ? match[2] : 'unknown';
      let body = {};
      try {
        body = raw ? JSON.parse(raw) : {};
      } catch {
        body = {};
      }
      state.requests.push({ action, method: req.method, auth: req.headers.authorization ?? null, body, pairingId: match?.[1] ?? null });
      const f = fault(action);
      if (f?.drop) return req.socket.destroy();
      const [status, reply] = f ? [f.status, f.code ? { code: f.code } : undefined] : handle(action, req, body, match ? state.pairings.get(match[1]) : null);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
      res.end(reply === undefined ? '' : JSON.stringify(reply));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    state,
    /** The only pairing, or the last one made. */
    latest: () => [...state.pairings.values()].at(-1) ?? null,
    calls: (action) => state.requests.filter((r) => r.action === action),
    close: () => new Promise((resolve) => {
      server.close(resolve);
      server.closeAllConnections();
    }),
  };
}
