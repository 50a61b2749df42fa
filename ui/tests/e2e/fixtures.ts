import { test as base, expect } from '@playwright/test';
import { Engine, type EngineOptions } from './support/engine';
import { StaticServer } from './support/static-server';
import { Webhook } from './support/webhook';

interface Fixtures {
  site: StaticServer;
  webhook: Webhook;
  startEngine: (options?: Partial<EngineOptions>) => Promise<Engine>;
  consoleErrors: string[];
}

export const test = base.extend<Fixtures>({
  site: async ({}, use) => {
    const site = await StaticServer.start();
    await use(site);
    await site.close();
  },
  webhook: async ({}, use) => {
    const hook = await Webhook.start();
    await use(hook);
    await hook.close();
  },
  startEngine: async ({ webhook }, use) => {
    const engines: Engine[] = [];
    await use(async (options = {}) => {
      const engine = await Engine.start({ sinkUrl: webhook.url, ...options });
      engines.push(engine);
      return engine;
    });
    await Promise.all(engines.map((engine) => engine.stop()));
  },
  consoleErrors: async ({ page }, use) => {
    const errors: string[] = [];
    page.on('console', (message) => {
      if (message.type() === 'error') errors.push(message.text());
    });
    page.on('pageerror', (error) => errors.push(String(error)));
    await use(errors);
  },
});

export { expect };
