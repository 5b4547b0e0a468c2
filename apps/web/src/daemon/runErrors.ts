// The one error type of the run interface and its stream: the HTTP status (0 for transport and stream
// failures), a code and the shown message.
import { isFilledText, objectOf } from '../values';

export class ServerRunsError extends Error {
  override name = 'ServerRunsError';
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
  ) {
    super(message);
  }
}

export const runsHttpText = (status: number) => `Сервис запусков ответил HTTP ${status}`;

/** A refusal of the daemon: its own code and text when the body has them. */
export function runsErrorOf(status: number, body: unknown): ServerRunsError {
  const b = objectOf(body);
  const message = b && isFilledText(b['error']) ? b['error'] : runsHttpText(status);
  const code = b && typeof b['code'] === 'string' ? b['code'] : `HTTP_${status}`;
  return new ServerRunsError(status, code, message);
}

/** An answer body as JSON; a body that is not JSON reads as null. */
export async function readJsonBody(response: Response): Promise<unknown> {
  try {
    const raw = await response.text();
    return raw.trim() === '' ? null : JSON.parse(raw);
  } catch {
    return null;
  }
}
