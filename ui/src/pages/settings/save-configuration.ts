import { useMutation, useQueryClient } from '@tanstack/react-query';
import { toast } from 'sonner';
import { invokeCommand, isDesktop } from '../../runtime/desktop';
import type { EngineConfig } from '../../shared/engine-types';
import { errorText } from '../../shared/error-text';
import { configForLog } from './form-model';

/** Hands the configuration to the shell, which validates and stores it; secrets never reach the console. */
export async function saveConfiguration(config: EngineConfig): Promise<void> {
  console.log('Saving configuration:', configForLog(config));
  if (!isDesktop()) throw new Error('Configuration save not available in web mode');
  await invokeCommand('save_pelorin_configuration', { config });
}

/** The save with its toasts; every "pelorin" query is read again afterwards. */
export function useSaveConfiguration(onSaved: (config: EngineConfig) => void) {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: saveConfiguration,
    retry: false,
    onSuccess: (_result, config) => {
      toast.success('Configuration saved successfully');
      void queryClient.invalidateQueries({ predicate: (query) => String(query.queryKey[0]).startsWith('pelorin') });
      onSaved(config);
    },
    onError: (error) => {
      toast.error('Failed to save configuration', { description: errorText(error, 'Unknown error') });
    },
  });
}
