import { isDesktop } from './desktop';
import { getRuntimeConfig } from './runtime-config';

/** The engine's own default REST address. */
export const DEFAULT_API_URL = 'http://localhost:7888';
const FALLBACK_API_URL = '';

let resolved: string | null = null;

/** Forgets the resolved address (tests only). */
export function resetApiBaseUrl(): void {
  resolved = null;
}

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
 * The engine's REST base address, resolved once per page load. Never rejects. In the desktop an
 * empty answer means the engine is still starting, perhaps on another port than the default: the
 * default serves until then, and the shell is asked again on the next call.
 */
export async function getApiBaseUrl(): Promise<string> {
  if (resolved !== null) return resolved;
  const config = await getRuntimeConfig(2000);
  const address = chooseApiBaseUrl(config.pelorin_api_url);
  if (isDesktop() && !config.pelorin_api_url) return address;
  resolved = address;
  console.info('[PelorinConfig] API URL resolved:', {
    runtime: config.pelorin_api_url,
    fallback: FALLBACK_API_URL,
    final: address,
    isDesktop: isDesktop(),
  });
  return address;
}
