import type { Page } from '@playwright/test';
import { fileURLToPath } from 'node:url';
import type { MockBridgeConfig } from '../../../bridge/mock-bridge-types';

const bridgeDir = fileURLToPath(new URL('../../../bridge/', import.meta.url));

/** The answers of a shell whose embedded engine answers at `apiUrl`, with the engine configuration given. */
export function embeddedShell(apiUrl: string, configuration: unknown): Record<string, unknown> {
  return {
    get_runtime_config: { pelorin_api_url: apiUrl },
    get_service_mode: 'embedded',
    get_lan_ip: '192.168.1.20',
    get_pelorin_configuration: configuration,
  };
}

/** Makes the page a desktop window: the mock bridge answers the shell's commands. */
export async function useMockBridge(page: Page, config: MockBridgeConfig): Promise<void> {
  await page.addInitScript((c) => {
    window.__PELORIN_MOCK_CONFIG__ = c;
  }, config);
  await page.addInitScript({ path: `${bridgeDir}mock-bridge.js` });
  await page.addInitScript({ path: `${bridgeDir}contract-check.js` });
}

export function bridgeCalls(page: Page): Promise<string[]> {
  return page.evaluate(() => window.__PELORIN_MOCK__!.calls.map((call) => call.name));
}

/** The argument objects of every call of one command, in order. */
export function bridgeCallArgs(page: Page, name: string): Promise<unknown[]> {
  return page.evaluate((n) => window.__PELORIN_MOCK__!.calls.filter((c) => c.name === n).map((c) => c.args), name);
}

/** Changes what a command answers from now on. */
export function setBridgeAnswer(page: Page, name: string, answer: unknown): Promise<void> {
  return page.evaluate(([n, a]) => window.__PELORIN_MOCK__!.setAnswer(n, a), [name, answer] as const);
}

/** Lets a held command answer (see `held` in the mock bridge's configuration). */
export function releaseBridgeCommand(page: Page, name: string): Promise<number> {
  return page.evaluate((n) => window.__PELORIN_MOCK__!.release(n), name);
}
