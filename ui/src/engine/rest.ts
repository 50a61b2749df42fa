/** A response outside 200-299; kept apart from network failures, which are worth retrying. */
export class HttpStatusError extends Error {
  constructor(readonly status: number) {
    super(`HTTP error! status: ${status}`);
  }
}

/**
 * How an answer outside 2xx fails: `read` for the page's plain reads ("HTTP error! status:
 * {status}"), `action` for the dashboard's retry and cancel ("API Error: {status} - {body}"),
 * `none` when the caller looks at the status itself (the liveness probe).
 */
export type StatusFailure = 'read' | 'action' | 'none';

export interface EngineRequest {
  method?: string;
  signal?: AbortSignal;
  onStatus?: StatusFailure;
}

/** The one way the page calls the engine's REST API: the base address followed by the path. */
export async function engineFetch(baseUrl: string, path: string, { method, signal, onStatus = 'read' }: EngineRequest = {}): Promise<Response> {
  const response = await fetch(baseUrl + path, { method, signal });
  if (response.ok || onStatus === 'none') return response;
  if (onStatus === 'action') throw new Error(`API Error: ${response.status} - ${await response.text()}`);
  throw new HttpStatusError(response.status);
}

/** `engineFetch`, then the answer's JSON body. */
export async function engineJson<T>(baseUrl: string, path: string, request: EngineRequest = {}): Promise<T> {
  return (await (await engineFetch(baseUrl, path, request)).json()) as T;
}

/** Retry a failed read only when the engine could not be reached, never on an answered status. */
export function retryNetworkFailures(failureCount: number, error: unknown): boolean {
  return failureCount < 3 && !(error instanceof HttpStatusError);
}
