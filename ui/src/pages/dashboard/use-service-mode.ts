import { useEffect, useState } from 'react';
import { invokeCommand, isDesktop } from '../../runtime/desktop';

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
  const [state, setState] = useState<{ mode: ServiceMode | null; isLoading: boolean; error: string | null }>(() =>
    isDesktop() ? { mode: null, isLoading: true, error: null } : { mode: 'external', isLoading: false, error: null },
  );
  useEffect(() => {
    if (!isDesktop()) return;
    let live = true;
    invokeCommand<ServiceMode>('get_service_mode').then(
      (mode) => live && setState({ mode, isLoading: false, error: null }),
      (error: unknown) =>
        live &&
        setState({
          mode: null,
          isLoading: false,
          error: error instanceof Error ? error.message : 'Failed to get service mode',
        }),
    );
    return () => {
      live = false;
    };
  }, []);
  return { ...state, isEmbedded: state.mode === 'embedded', isExternal: state.mode === 'external' };
}
