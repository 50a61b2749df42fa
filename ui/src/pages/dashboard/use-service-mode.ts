import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { serviceModeQuery } from '../../engine/queries';
import { isDesktop } from '../../runtime/desktop';

export type ServiceMode = 'embedded' | 'external';

export interface ServiceModeState {
  mode: ServiceMode | null;
  isEmbedded: boolean;
  isExternal: boolean;
  isLoading: boolean;
  error: string | null;
}

/** The engine's service mode, asked of the shell once per mount; a browser is always "external". */
export function useServiceMode(): ServiceModeState {
  const [desktop] = useState(isDesktop);
  const query = useQuery({ ...serviceModeQuery, enabled: desktop });
  const mode: ServiceMode | null = desktop ? (query.data ?? null) : 'external';
  const error = query.isError ? (query.error instanceof Error ? query.error.message : 'Failed to get service mode') : null;
  return {
    mode,
    isEmbedded: mode === 'embedded',
    isExternal: mode === 'external',
    isLoading: desktop && query.isPending,
    error,
  };
}
