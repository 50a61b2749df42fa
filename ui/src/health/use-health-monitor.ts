import { useEffect, useState, useSyncExternalStore } from 'react';
import { getApiBaseUrl } from '../runtime/api-base-url';
import { HealthMonitor, livezProbe, type HealthState } from './health-monitor';

/** Runs the liveness monitor for as long as the calling component is mounted. */
export function useHealthMonitor(): HealthState & { retry: () => void } {
  const [monitor] = useState(() => new HealthMonitor(livezProbe(getApiBaseUrl)));
  useEffect(() => {
    monitor.start();
    return () => monitor.stop();
  }, [monitor]);
  const state = useSyncExternalStore(monitor.subscribe, monitor.getState);
  return { ...state, retry: monitor.retry };
}
