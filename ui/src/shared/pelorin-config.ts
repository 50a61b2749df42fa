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

/** The engine configuration, shared by the dashboard and the settings page; read every 30 s. */
export function usePelorinConfig(): { config: EngineConfig | undefined; isLoading: boolean } {
  const query = useQuery({
    queryKey: pelorinConfigKey,
    queryFn: fetchPelorinConfig,
    refetchInterval: 30000,
    refetchIntervalInBackground: true,
    retry: false,
  });
  return { config: query.data, isLoading: query.isLoading };
}
