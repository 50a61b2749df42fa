import { engineFetch } from '../engine/rest';

/** What the frame knows of the engine's liveness. */
export interface HealthState {
  isHealthy: boolean;
  retryCount: number;
  maxRetries: number;
  nextRetryIn: number;
  error: string | null;
  lastCheckTime: number | null;
}

/** One liveness probe: resolves true when the engine answered 2xx; never rejects. */
export type Probe = (signal: AbortSignal) => Promise<boolean>;

export const MAX_RETRIES = 10;
export const FIRST_PROBE_MS = 1000;
export const HEALTHY_PERIOD_MS = 5000;
export const EXHAUSTED_ERROR = 'Unable to connect to Pelorin service after multiple attempts';

/** The wait after the n-th failure in a row (n from 1). */
export function retryDelayMs(failures: number): number {
  return [4000, 8000, 15000, 30000][failures - 1] ?? 60000;
}

export function failureText(failures: number): string {
  return failures === 1 ? 'Connection to Pelorin service failed' : `Connection failed (attempt ${failures} of ${MAX_RETRIES})`;
}

export const initialHealthState: HealthState = {
  isHealthy: false,
  retryCount: 0,
  maxRetries: MAX_RETRIES,
  nextRetryIn: 0,
  error: null,
  lastCheckTime: null,
};

/**
 * Probes the engine on a schedule: 1 s after start, 5 s after each success, and after failures
 * on a back-off of 4, 8, 15, 30 and 60 s, giving up after ten in a row until `retry()`.
 * A manual retry drops every pending timer and the probe in flight, so only one probe's
 * answer ever counts.
 */
export class HealthMonitor {
  private state: HealthState = initialHealthState;
  private readonly listeners = new Set<() => void>();
  private running = false;
  private startTimer: ReturnType<typeof setTimeout> | undefined;
  private periodicTimer: ReturnType<typeof setTimeout> | undefined;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private countdown: ReturnType<typeof setInterval> | undefined;
  private inFlight: AbortController | null = null;

  constructor(
    private readonly probe: Probe,
    private readonly now: () => number = Date.now,
  ) {}

  getState = (): HealthState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  start(): void {
    if (this.running) return;
    this.running = true;
    this.startTimer = setTimeout(() => {
      this.startTimer = undefined;
      void this.check();
    }, FIRST_PROBE_MS);
  }

  stop(): void {
    this.running = false;
    clearTimeout(this.startTimer);
    this.startTimer = undefined;
    this.cancelSchedule();
    this.inFlight?.abort();
    this.inFlight = null;
  }

  retry = (): void => {
    if (!this.running) return;
    clearTimeout(this.startTimer);
    this.startTimer = undefined;
    this.cancelSchedule();
    this.update({ retryCount: 0, error: null });
    void this.check();
  };

  private update(change: Partial<HealthState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of this.listeners) listener();
  }

  private cancelSchedule(): void {
    clearTimeout(this.periodicTimer);
    clearTimeout(this.retryTimer);
    clearInterval(this.countdown);
    this.periodicTimer = this.retryTimer = this.countdown = undefined;
  }

  private async check(): Promise<void> {
    if (!this.running) return;
    this.inFlight?.abort();
    const controller = new AbortController();
    this.inFlight = controller;
    const healthy = await this.probe(controller.signal);
    // A later check (manual retry) or a stop replaced this one: its answer no longer counts.
    if (this.inFlight !== controller || !this.running) return;
    this.inFlight = null;
    const time = this.now();
    if (healthy) {
      this.update({ isHealthy: true, retryCount: 0, maxRetries: MAX_RETRIES, nextRetryIn: 0, error: null, lastCheckTime: time });
      this.cancelSchedule();
      this.periodicTimer = setTimeout(() => void this.check(), HEALTHY_PERIOD_MS);
      return;
    }
    const failures = this.state.retryCount + 1;
    if (failures >= MAX_RETRIES) {
      this.update({ isHealthy: false, retryCount: failures, error: EXHAUSTED_ERROR, lastCheckTime: time });
      return;
    }
    this.update({ isHealthy: false, retryCount: failures, lastCheckTime: time, error: failureText(failures) });
    this.scheduleRetry(failures);
  }

  private scheduleRetry(failures: number): void {
    if (!this.running) return;
    const delay = retryDelayMs(failures);
    let remaining = Math.ceil(delay / 1000);
    this.cancelSchedule();
    this.update({ nextRetryIn: remaining });
    this.countdown = setInterval(() => {
      remaining -= 1;
      if (remaining <= 0) {
        clearInterval(this.countdown);
        this.countdown = undefined;
      } else if (this.running) {
        this.update({ nextRetryIn: remaining });
      }
    }, 1000);
    this.retryTimer = setTimeout(() => {
      this.retryTimer = undefined;
      void this.check();
    }, delay);
  }
}

/**
 * GET {base}/livez with a 5 s limit, counted from when the address is known: in the desktop the
 * first probe waits for the shell's answer while the start-up overlay stands. Any exception is
 * logged and counts as a failure.
 */
export function livezProbe(baseUrl: () => Promise<string>, timeoutMs = 5000): Probe {
  return async (signal) => {
    const address = await baseUrl();
    if (signal.aborted) return false;
    const controller = new AbortController();
    const abort = () => controller.abort();
    signal.addEventListener('abort', abort);
    const timer = setTimeout(abort, timeoutMs);
    try {
      const response = await engineFetch(address, '/livez', { signal: controller.signal, onStatus: 'none' });
      return response.ok;
    } catch (error) {
      if (!signal.aborted) console.error('[PelorinHealth] Health check failed:', error);
      return false;
    } finally {
      clearTimeout(timer);
      signal.removeEventListener('abort', abort);
    }
  };
}
