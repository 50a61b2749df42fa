import { renderToStaticMarkup } from 'react-dom/server';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ConnectionScreen } from '../../src/health/connection-screen';
import { HealthMonitor, livezProbe, type HealthState, type Probe } from '../../src/health/health-monitor';

function screenText(state: HealthState): string {
  const html = renderToStaticMarkup(
    <ConnectionScreen
      onRetry={() => {}}
      retryCount={state.retryCount}
      maxRetries={state.maxRetries}
      nextRetryIn={state.nextRetryIn}
      error={state.error}
    />,
  );
  return html.replace(/<[^>]+>/g, ' ').replace(/\s+/g, ' ');
}

describe('health monitor', () => {
  let start: number;

  beforeEach(() => {
    vi.useFakeTimers();
    start = Date.now();
  });
  afterEach(() => vi.useRealTimers());

  const refusing: Probe = () => Promise.resolve(false);
  const elapsed = () => Date.now() - start;

  it('follows the whole back-off against an engine that refuses every probe, then stops', async () => {
    const probe = vi.fn(refusing);
    const monitor = new HealthMonitor(probe);
    const failures: [number, HealthState][] = [];
    monitor.subscribe(() => {
      const state = monitor.getState();
      if (state.lastCheckTime !== failures[failures.length - 1]?.[1].lastCheckTime) failures.push([elapsed(), state]);
    });
    monitor.start();
    expect(screenText(monitor.getState())).toContain('Please wait while connection is established');
    expect(screenText(monitor.getState())).toContain('Retry Now');

    await vi.advanceTimersByTimeAsync(400_000);
    expect(failures.map(([time]) => time / 1000)).toEqual([1, 5, 13, 28, 58, 118, 178, 238, 298, 358]);
    expect(failures.map(([, s]) => s.retryCount)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
    expect(failures.map(([, s]) => s.error)).toEqual([
      'Connection to Pelorin service failed',
      ...[2, 3, 4, 5, 6, 7, 8, 9].map((n) => `Connection failed (attempt ${n} of 10)`),
      'Unable to connect to Pelorin service after multiple attempts',
    ]);
    expect(probe).toHaveBeenCalledTimes(10);
    expect(vi.getTimerCount()).toBe(0);
    const exhausted = screenText(monitor.getState());
    expect(exhausted).toContain('Service Unavailable');
    expect(exhausted).toContain('Error details: Unable to connect to Pelorin service after multiple attempts');
    expect(exhausted).toContain('Try Again');
    monitor.stop();
  });

  it.each([
    // time after mount (ms), the screen's text
    [1000, ['Attempt 1 of 10', 'Retrying in 4 seconds...', 'Last error: Connection to Pelorin service failed', 'Retrying...']],
    [4000, ['Attempt 1 of 10', 'Retrying in 1 second...']],
    [4999, ['Attempt 1 of 10', 'Retrying in 1 second...']],
    [5000, ['Attempt 2 of 10', 'Retrying in 8 seconds...', 'Last error: Connection failed (attempt 2 of 10)']],
    [13000, ['Attempt 3 of 10', 'Retrying in 15 seconds...']],
    [28000, ['Attempt 4 of 10', 'Retrying in 30 seconds...']],
    [58000, ['Attempt 5 of 10', 'Retrying in 60 seconds...']],
    [298000, ['Attempt 9 of 10', 'Retrying in 60 seconds...', 'Last error: Connection failed (attempt 9 of 10)']],
  ])('shows at %i ms: %j', async (at, texts) => {
    const monitor = new HealthMonitor(refusing);
    monitor.start();
    await vi.advanceTimersByTimeAsync(at);
    const text = screenText(monitor.getState());
    for (const expected of texts) expect(text).toContain(expected);
    monitor.stop();
  });

  it('probes every 5 s while healthy and recovers from a failure', async () => {
    const answers = [true, true, false, true];
    const probe = vi.fn(() => Promise.resolve(answers.shift() ?? true));
    const monitor = new HealthMonitor(probe);
    monitor.start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(monitor.getState()).toMatchObject({ isHealthy: true, retryCount: 0, error: null });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(monitor.getState()).toMatchObject({ isHealthy: false, retryCount: 1, nextRetryIn: 4 });
    await vi.advanceTimersByTimeAsync(4000);
    expect(monitor.getState()).toMatchObject({ isHealthy: true, retryCount: 0, nextRetryIn: 0, error: null });
    expect(probe).toHaveBeenCalledTimes(4);
    monitor.stop();
  });

  it('a manual retry drops the pending timer and the probe in flight', async () => {
    const resolvers: ((healthy: boolean) => void)[] = [];
    const signals: AbortSignal[] = [];
    const probe: Probe = (signal) => {
      signals.push(signal);
      return new Promise((resolve) => resolvers.push(resolve));
    };
    const monitor = new HealthMonitor(probe);
    monitor.start();
    await vi.advanceTimersByTimeAsync(1000);
    resolvers[0]!(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(monitor.getState().retryCount).toBe(1);

    monitor.retry(); // second probe, in flight
    expect(monitor.getState()).toMatchObject({ retryCount: 0, error: null, nextRetryIn: 4 });
    monitor.retry(); // third probe replaces it
    expect(signals[1]!.aborted).toBe(true);
    resolvers[1]!(false); // the late answer of the dropped probe counts for nothing
    await vi.advanceTimersByTimeAsync(0);
    expect(monitor.getState().retryCount).toBe(0);
    resolvers[2]!(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(monitor.getState().isHealthy).toBe(true);
    // The old four-second retry timer is gone: the next probe is the periodic one.
    await vi.advanceTimersByTimeAsync(4999);
    expect(signals).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(signals).toHaveLength(4);
    monitor.stop();
  });

  it('does nothing after it stopped', async () => {
    const probe = vi.fn(refusing);
    const monitor = new HealthMonitor(probe);
    monitor.start();
    monitor.stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(probe).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('liveness probe', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('counts its 5 s from when the address is known: a shell naming a slow engine is no failure', async () => {
    let name: (address: string) => void = () => {};
    const address = new Promise<string>((resolve) => (name = resolve));
    const fetchMock = vi.fn<typeof fetch>((_url, init) =>
      new Promise((resolve, reject) => {
        init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
        setTimeout(() => resolve(new Response('', { status: 200 })), 1000);
      }),
    );
    vi.stubGlobal('fetch', fetchMock);
    let healthy: boolean | undefined;
    void livezProbe(() => address)(new AbortController().signal).then((result) => (healthy = result));
    await vi.advanceTimersByTimeAsync(12_000);
    expect(fetchMock).not.toHaveBeenCalled();
    name('http://127.0.0.1:7889');
    await vi.advanceTimersByTimeAsync(1000);
    expect(healthy).toBe(true);
    expect(fetchMock.mock.calls[0]?.[0]).toBe('http://127.0.0.1:7889/livez');
  });
});
