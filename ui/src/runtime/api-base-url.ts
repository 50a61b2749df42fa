import { isDesktop } from './desktop';
import { getRuntimeConfig } from './runtime-config';

/** The engine's own default REST address, as a literal: "localhost" may reach another program on [::1]. */
export const DEFAULT_API_URL = 'http://127.0.0.1:7888';
const FALLBACK_API_URL = '';

/** The configured address without one trailing "/", so that paths never start with "//". */
export function chooseApiBaseUrl(configured: unknown): string {
  const candidate =
    typeof configured === 'string' && configured !== ''
      ? configured
      : FALLBACK_API_URL !== ''
        ? FALLBACK_API_URL
        : DEFAULT_API_URL;
  return candidate.endsWith('/') ? candidate.slice(0, -1) : candidate;
}

/**
 * Resolves the engine's REST base address. Never rejects. The query cache keeps the first
 * answer for the life of the page (`apiBaseUrlQuery`), so this runs once per page load. In the
 * desktop it waits for the shell's final answer; an empty one means the default address.
 */
export async function resolveApiBaseUrl(): Promise<string> {
  const config = await getRuntimeConfig(2000);
  const address = chooseApiBaseUrl(config.pelorin_api_url);
  console.info('[PelorinConfig] API URL resolved:', {
    runtime: config.pelorin_api_url,
    fallback: FALLBACK_API_URL,
    final: address,
    isDesktop: isDesktop(),
  });
  return address;
}
