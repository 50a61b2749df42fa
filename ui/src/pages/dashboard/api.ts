import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { getApiBaseUrl } from '../../runtime/api-base-url';

/** The dashboard's REST call: a status outside 2xx fails with "API Error: {status} - {body}". */
export async function apiRequest<T = unknown>(baseUrl: string, path: string, init: RequestInit = {}): Promise<T> {
  const response = await fetch(baseUrl + path, init);
  if (!response.ok) {
    const body = await response.text();
    throw new Error(`API Error: ${response.status} - ${body}`);
  }
  return (await response.json()) as T;
}

export const baseUrlKey = ['pelorin', 'baseUrl'] as const;
export const messagesKey = ['pelorin', 'messages'] as const;

export function useApiBaseUrl() {
  return useQuery({ queryKey: baseUrlKey, queryFn: getApiBaseUrl, staleTime: 30000, gcTime: Infinity });
}

function useMessageAction(pathOf: (id: string) => string, method: string) {
  const queryClient = useQueryClient();
  const { data: baseUrl } = useApiBaseUrl();
  return useMutation({
    mutationFn: async (id: string) => {
      if (!baseUrl) throw new Error('API URL not available');
      await apiRequest(baseUrl, pathOf(id), { method });
    },
    onSuccess: (_result, id) => {
      void queryClient.invalidateQueries({ queryKey: messagesKey });
      void queryClient.invalidateQueries({ queryKey: [...messagesKey, id] });
    },
  });
}

export function useRetryMessage() {
  return useMessageAction((id) => `/api/messages/${encodeURIComponent(id)}/retry`, 'POST');
}

export function useCancelMessage() {
  return useMessageAction((id) => `/api/messages/${encodeURIComponent(id)}`, 'DELETE');
}
