import { QueryClient } from '@tanstack/react-query';

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      // Everything the page talks to is on this machine: a browser's offline flag says nothing
      // about it, so queries and mutations never wait for it.
      queries: { staleTime: 5000, refetchOnWindowFocus: false, networkMode: 'always' },
      mutations: { networkMode: 'always' },
    },
  });
}
