import { useMutation, useQueryClient } from '@tanstack/react-query';
import { messagesKey } from '../../engine/queries';
import { engineJson } from '../../engine/rest';
import { useApiBaseUrl } from '../../engine/use-api-base-url';

function useMessageAction(pathOf: (id: string) => string, method: string) {
  const queryClient = useQueryClient();
  const baseUrl = useApiBaseUrl();
  return useMutation({
    mutationFn: async (id: string) => {
      if (!baseUrl) throw new Error('API URL not available');
      await engineJson(baseUrl, pathOf(id), { method, onStatus: 'action' });
    },
    // The list and the record are read again; the action does not wait for that.
    onSuccess: () => void queryClient.invalidateQueries({ queryKey: messagesKey }),
  });
}

export function useRetryMessage() {
  return useMessageAction((id) => `/api/messages/${encodeURIComponent(id)}/retry`, 'POST');
}

export function useCancelMessage() {
  return useMessageAction((id) => `/api/messages/${encodeURIComponent(id)}`, 'DELETE');
}
