const ESTIMATE_SECONDS = [15, 30, 60, 120, 240, 480, 900] as const;

/** A rough wait before the next automatic attempt, from the attempt count alone. */
export function formatRetryEstimate(attempts: number): string {
  const index = Math.min(Math.max(0, Math.floor(attempts) || 0), ESTIMATE_SECONDS.length - 1);
  const seconds = ESTIMATE_SECONDS[index] ?? 900;
  return seconds < 60 ? `${seconds}s` : `${Math.floor(seconds / 60)}m`;
}
