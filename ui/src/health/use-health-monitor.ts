import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useState, useSyncExternalStore } from 'react';
import { engineAddress } from '../engine/queries';
import { HealthMonitor, livezProbe, type HealthState } from './health-monitor';

/** Runs the liveness monitor for as long as the calling component is mounted. */
export function useHealthMonitor(): HealthState & { retry: () => void } {
  const queryClient = useQueryClient();
  const [monitor] = useState(() => new HealthMonitor(livezProbe(() => engineAddress(queryClient))));
  useEffect(() => {
    monitor.start();
    return () => monitor.stop();
  }, [monitor]);
  const state = useSyncExternalStore(monitor.subscribe, monitor.getState);
  return { ...state, retry: monitor.retry };
}
