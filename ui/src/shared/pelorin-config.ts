import { useQuery } from '@tanstack/react-query';
import { pelorinConfigQuery } from '../engine/queries';
import { useApiBaseUrl } from '../engine/use-api-base-url';
import type { EngineConfig } from './engine-config';

/**
 * The engine configuration, shared by the dashboard and the settings page; read every 30 s.
 * `untilLoadedEveryMs` reads it that much sooner while none has arrived yet (the settings page
 * must not offer a save of its blank form over the user's file).
 */
export function usePelorinConfig({ untilLoadedEveryMs }: { untilLoadedEveryMs?: number } = {}): {
  config: EngineConfig | undefined;
  isLoading: boolean;
} {
  const query = useQuery({
    ...pelorinConfigQuery(useApiBaseUrl()),
    refetchInterval: (q) => (untilLoadedEveryMs && q.state.data === undefined ? untilLoadedEveryMs : 30000),
  });
  // Only the very first read counts as loading: the quicker reads after a failure keep the page.
  return { config: query.data, isLoading: query.isLoading && query.errorUpdateCount === 0 };
}
