import { useEffect, useState } from 'react';
import type { StatsResponse } from '../../shared/engine-types';
import { HttpStatusError, getJson } from '../../shared/http';
import { errorText } from '../../shared/error-text';

export interface StatsState {
  stats: StatsResponse | null;
  loading: boolean;
  error: string | null;
}

/**
 * Reads the statistics at once and then every `intervalMs`. A tick that finds the previous
 * request still unanswered is skipped, so requests never pile up on a slow engine.
 */
export function useStats(baseUrl: string | undefined, path: string, intervalMs: number): StatsState {
  const [state, setState] = useState<StatsState>({ stats: null, loading: true, error: null });

  useEffect(() => {
    if (!baseUrl) return;
    let live = true;
    let inFlight: AbortController | null = null;
    const read = async () => {
      if (inFlight) return;
      const controller = new AbortController();
      inFlight = controller;
      try {
        const stats = await getJson<StatsResponse>(baseUrl + path, controller.signal);
        if (live) setState({ stats, loading: false, error: null });
      } catch (error) {
        if (!live) return;
        const text = error instanceof HttpStatusError ? error.message : errorText(error, 'Failed to fetch stats');
        setState((previous) => ({ ...previous, loading: false, error: text }));
      } finally {
        if (inFlight === controller) inFlight = null;
      }
    };
    void read();
    const timer = setInterval(() => void read(), intervalMs);
    return () => {
      live = false;
      clearInterval(timer);
      inFlight?.abort();
    };
  }, [baseUrl, path, intervalMs]);

  return state;
}
