import { useQuery } from '@tanstack/react-query';
import { apiBaseUrlQuery } from './queries';

/** The engine's REST base address once it is settled; none before. */
export function useApiBaseUrl(): string | undefined {
  return useQuery(apiBaseUrlQuery).data;
}
