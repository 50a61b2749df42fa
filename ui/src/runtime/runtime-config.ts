import { invokeCommand, isDesktop } from './desktop';

/** The run-time configuration: only the engine's REST base address is kept. */
export interface RuntimeConfig {
  pelorin_api_url?: string;
}

const CACHE_MS = 30000;
// The shell refuses while it cannot tell the engine's address yet; it is asked again after this.
const ASK_SHELL_AGAIN_MS = 1000;

let cached: { config: RuntimeConfig; loadedAt: number } | null = null;

function keepApiUrl(source: unknown): RuntimeConfig {
  if (source === null || typeof source !== 'object') throw new Error('Runtime configuration is not an object');
  const result: RuntimeConfig = {};
  if ('pelorin_api_url' in source) {
    result.pelorin_api_url = (source as { pelorin_api_url?: string }).pelorin_api_url;
  }
  return result;
}

/**
 * The shell answers once its engine has started, with the engine's final address ("" when none
 * runs). A refusal (the shell's wait ran out, the bridge failed) is asked again: no other address
 * is ever taken meanwhile.
 */
async function fromDesktop(): Promise<RuntimeConfig> {
  for (;;) {
    try {
      const config = await invokeCommand('get_runtime_config');
      cached = { config, loadedAt: Date.now() };
      console.info('[RuntimeConfig] Loaded runtime config from the desktop shell:', config);
      return config;
    } catch (error) {
      console.warn('[RuntimeConfig] Fetching runtime config from the desktop shell failed:', error);
      await new Promise((resolve) => setTimeout(resolve, ASK_SHELL_AGAIN_MS));
    }
  }
}

class FetchTimeout extends Error {}

async function fromFile(now: number, timeoutMs: number): Promise<RuntimeConfig> {
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, timeoutMs);
  try {
    let response: Response;
    try {
      response = await fetch('/config.json', {
        signal: controller.signal,
        headers: { 'Cache-Control': 'no-cache, no-store, must-revalidate', Pragma: 'no-cache', Expires: '0' },
      });
    } catch (error) {
      throw timedOut ? new FetchTimeout() : error;
    } finally {
      clearTimeout(timer);
    }
    if (!response.ok) throw new Error(`HTTP ${response.status}: ${response.statusText}`);
    const config = keepApiUrl(await response.json());
    cached = { config, loadedAt: now };
    console.info('[RuntimeConfig] Fetched runtime config:', config);
    return config;
  } catch (error) {
    if (error instanceof FetchTimeout) {
      console.warn('[RuntimeConfig] Fetch timeout after', timeoutMs, 'ms, using fallback config');
    } else {
      console.warn('[RuntimeConfig] Failed to fetch runtime config:', error, '- using fallback config');
    }
    return {};
  }
}

/**
 * Loads the run-time configuration: from the shell in the desktop, else from "/config.json".
 * Never rejects. A failed file gives the empty object and is not cached.
 */
export async function getRuntimeConfig(timeoutMs = 2000): Promise<RuntimeConfig> {
  const now = Date.now();
  if (cached && now - cached.loadedAt < CACHE_MS) return cached.config;
  return isDesktop() ? fromDesktop() : fromFile(now, timeoutMs);
}
