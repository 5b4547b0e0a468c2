// Types of the loopback companion relay for the page's unit tests.
export interface RelayFault {
  action: string;
  status?: number;
  code?: string;
  times?: number;
  drop?: boolean;
}

export interface RelayPairing {
  id: string;
  desktopToken: string;
  claimSecret: string;
  mobileToken: string | null;
  phase: string;
  claimId: string | null;
  proof: { v: 1; sequence: number; data: string } | null;
  desktopSeenAt: number;
  subject: string | null;
  expiresAt: number;
  sessionExpiresAt: number;
  snapshot: { v: 1; sequence: number; data: string } | null;
  pushes: Array<{ v: 1; sequence: number; data: string }>;
  commands: Array<{ requestId: string; envelope: { v: 1; sequence: number; data: string } }>;
  ack: number;
  revoked: boolean;
}

export interface RelayRequest {
  action: string;
  method: string;
  auth: string | null;
  body: Record<string, unknown>;
  pairingId: string | null;
}

export interface FakeRelay {
  origin: string;
  state: {
    protocol: number;
    vapidPublicKey: string;
    authRequired: boolean;
    pairingKey: string | null;
    skewMs: number;
    faults: RelayFault[];
    redeliver: boolean;
    desktopOffline?: boolean;
    desktopSeenAt?: number;
    requests: RelayRequest[];
    pairings: Map<string, RelayPairing>;
  };
  latest(): RelayPairing | null;
  calls(action: string): RelayRequest[];
  close(): Promise<void>;
}

export function startRelay(options?: {
  protocol?: number;
  vapidPublicKey?: string;
  authRequired?: boolean;
  pairingKey?: string;
  skewMs?: number;
  claimTtlMs?: number;
}): Promise<FakeRelay>;
