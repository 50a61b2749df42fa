import { keepPreviousData, queryOptions, skipToken, type QueryClient } from '@tanstack/react-query';
import { resolveApiBaseUrl } from '../runtime/api-base-url';
import { invokeCommand, isDesktop } from '../runtime/desktop';
import type { EngineConfig } from '../shared/engine-config';
import type { ListMessagesResponse, QueuedMessage, StatsResponse } from '../shared/engine-types';
import { engineJson, retryNetworkFailures } from './rest';

// Everything the page reads from the engine and the shell, as query options. Every key begins
// with "pelorin" and holds every input of its read, the engine's address included: an answer
// from one address is never shown for another.

/** The engine's REST base address: settled by its first answer, never read again (a reload starts afresh). */
export const apiBaseUrlQuery = queryOptions({
  queryKey: ['pelorin', 'baseUrl'],
  queryFn: resolveApiBaseUrl,
  staleTime: 'static',
  gcTime: Infinity,
  retry: false,
});

/** The address for code outside a component (the liveness probe, the queue reset). */
export function engineAddress(queryClient: QueryClient): Promise<string> {
  return queryClient.query(apiBaseUrlQuery);
}

async function configFromShell(): Promise<EngineConfig> {
  try {
    return await invokeCommand('get_pelorin_configuration');
  } catch (error) {
    console.error('Failed to fetch Pelorin configuration via desktop bridge:', error);
    throw error;
  }
}

async function configFromApi(baseUrl: string): Promise<EngineConfig> {
  try {
    return await engineJson<EngineConfig>(baseUrl, '/api/config');
  } catch (error) {
    console.error('Failed to fetch Pelorin configuration via API:', error);
    throw error;
  }
}

/** The engine configuration: from the shell in the desktop, else from the engine at `baseUrl`. */
export function pelorinConfigQuery(baseUrl: string | undefined) {
  const desktop = isDesktop();
  return queryOptions({
    queryKey: ['pelorin', 'config', desktop ? 'shell' : baseUrl],
    queryFn: desktop ? configFromShell : baseUrl ? () => configFromApi(baseUrl) : skipToken,
    refetchIntervalInBackground: true,
    retry: false,
  });
}

/** The queue statistics, read every `refreshInterval` ms; a read still unanswered is not repeated. */
export function statsQuery(baseUrl: string | undefined, path: string, refreshInterval: number) {
  return queryOptions({
    queryKey: ['pelorin', 'stats', baseUrl, path],
    queryFn: baseUrl ? ({ signal }) => engineJson<StatsResponse>(baseUrl, path, { signal }) : skipToken,
    refetchInterval: refreshInterval,
    refetchIntervalInBackground: true,
    // Every failure shows at once; the next tick is the next try. Gone with the dashboard, so
    // coming back starts with the loading view.
    retry: false,
    gcTime: 0,
  });
}

export const messagesKey = ['pelorin', 'messages'] as const;

export function listPath(path: string, page: number, pageSize: number): string {
  return `${path}?limit=${pageSize}&offset=${(page - 1) * pageSize}`;
}

/** One page of the message list; each page its own entry, so a late answer for another page never shows. */
export function messagesPageQuery(baseUrl: string | undefined, path: string, page: number, pageSize: number) {
  return queryOptions({
    queryKey: [...messagesKey, baseUrl, 'list', path, pageSize, page],
    queryFn: baseUrl
      ? ({ signal }) => engineJson<ListMessagesResponse>(baseUrl, listPath(path, page, pageSize), { signal })
      : skipToken,
    placeholderData: keepPreviousData,
    staleTime: 0,
    retry: retryNetworkFailures,
  });
}

/** One message record, read afresh each time it is asked for (`id` none while the dialog is closed). */
export function messageRecordQuery(baseUrl: string | undefined, path: string, id: string | null) {
  return queryOptions({
    queryKey: [...messagesKey, baseUrl, 'record', path, id],
    queryFn:
      baseUrl && id
        ? ({ signal }) => engineJson<QueuedMessage>(baseUrl, `${path}/${encodeURIComponent(id)}`, { signal })
        : skipToken,
    staleTime: 0,
    gcTime: 0,
    retry: false,
  });
}

/** The shell's service mode; asked once per mount of its user. */
export const serviceModeQuery = queryOptions({
  queryKey: ['pelorin', 'serviceMode'],
  queryFn: () => invokeCommand('get_service_mode'),
  staleTime: Infinity,
  refetchOnMount: 'always',
  retry: false,
});

async function lanIp(): Promise<string | null> {
  try {
    const ip = await invokeCommand('get_lan_ip');
    if (ip) {
      console.log('[useLanIp] Detected LAN IP:', ip);
      return ip;
    }
    console.warn('[useLanIp] Failed to detect LAN IP, will use fallback');
  } catch (error) {
    console.error('[useLanIp] Error getting LAN IP:', error);
  }
  return null;
}

/** The machine's LAN address as the shell sees it, or none; asked once per mount of its user. */
export const lanIpQuery = queryOptions({
  queryKey: ['pelorin', 'lanIp'],
  queryFn: lanIp,
  staleTime: Infinity,
  refetchOnMount: 'always',
  retry: false,
});
