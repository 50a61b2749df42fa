import { useQuery } from '@tanstack/react-query';
import { getApiBaseUrl } from '../runtime/api-base-url';
import { invokeCommand, isDesktop } from '../runtime/desktop';
import type { EngineConfig } from './engine-types';
import { getJson } from './http';

export const pelorinConfigKey = ['pelorin', 'config'] as const;

async function fetchPelorinConfig(): Promise<EngineConfig> {
  if (isDesktop()) {
    try {
      return await invokeCommand<EngineConfig>('get_pelorin_configuration');
    } catch (error) {
      console.error('Failed to fetch Pelorin configuration via desktop bridge:', error);
      throw error;
    }
  }
  try {
    return await getJson<EngineConfig>(`${await getApiBaseUrl()}/api/config`);
  } catch (error) {
    console.error('Failed to fetch Pelorin configuration via API:', error);
    throw error;
  }
}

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
    queryKey: pelorinConfigKey,
    queryFn: fetchPelorinConfig,
    refetchInterval: (q) => (untilLoadedEveryMs && q.state.data === undefined ? untilLoadedEveryMs : 30000),
    refetchIntervalInBackground: true,
    retry: false,
  });
  // Only the very first read counts as loading: the quicker reads after a failure keep the page.
  return { config: query.data, isLoading: query.isLoading && query.errorUpdateCount === 0 };
}
