// Carries a derived agent state over to the shown one: a new session is shown at once, an equal state
// changes nothing, a few hand-overs wait (handOverDelay) and a newer change cancels the waiting one.
import { handOverDelay, sameStatus, type AgentStatus } from './agentStatus';

export class StatusHandOver {
  #shown: AgentStatus;
  #session: string | null;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #pending: AgentStatus | null = null;

  constructor(
    initial: AgentStatus,
    session: string | null,
    private readonly onShow: (status: AgentStatus) => void,
  ) {
    this.#shown = initial;
    this.#session = session;
  }

  get shown(): AgentStatus {
    return this.#shown;
  }

  update(next: AgentStatus, session: string | null): void {
    if (session !== this.#session) {
      this.#session = session;
      this.#cancel();
      this.#show(next);
      return;
    }
    if (this.#pending && sameStatus(this.#pending, next)) return;
    if (sameStatus(this.#shown, next)) {
      this.#cancel();
      return;
    }
    this.#cancel();
    const delay = handOverDelay(this.#shown.kind, next.kind);
    if (delay === 0) {
      this.#show(next);
      return;
    }
    this.#pending = next;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.#pending = null;
      this.#show(next);
    }, delay);
  }

  dispose(): void {
    this.#cancel();
  }

  #cancel() {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
    this.#pending = null;
  }

  #show(status: AgentStatus) {
    if (sameStatus(this.#shown, status)) return;
    this.#shown = status;
    this.onShow(status);
  }
}
