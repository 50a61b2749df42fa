/** A response outside 200-299; kept apart from network failures, which are worth retrying. */
export class HttpStatusError extends Error {
  constructor(readonly status: number) {
    super(`HTTP error! status: ${status}`);
  }
}

/** GET a JSON document; a status outside 2xx fails with "HTTP error! status: {status}". */
export async function getJson<T>(url: string, signal?: AbortSignal): Promise<T> {
  const response = await fetch(url, { signal });
  if (!response.ok) throw new HttpStatusError(response.status);
  return (await response.json()) as T;
}

/** Retry a failed read only when the engine could not be reached, never on an answered status. */
export function retryNetworkFailures(failureCount: number, error: unknown): boolean {
  return failureCount < 3 && !(error instanceof HttpStatusError);
}
