import { expect, test } from './fixtures';
import { bridgeCalls, embeddedShell, releaseBridgeCommand, useMockBridge } from './support/desktop';
import { adtMessage, sendMllp } from './support/hl7';
import { freePort } from './support/ports';

const shellConfig = {
  tcp: { port: 7700, enabled: true, host: '0.0.0.0' },
  watcher: { directory: '/data/inbox', enabled: true },
  msh_overrides: { sending_application: 'PELORIN', regenerate_control_id: true },
  sinks: [{ type: 'webhook', url: 'http://127.0.0.1:7500/hl7-messages', secret: 'abc', timeout: 30 }],
  workers: { count: 4, max_attempts: 10 },
  api: { port: 7888, host: '127.0.0.1', enabled: true },
  redb: { data_dir: null, cache_size: 268435456 },
};

test('desktop mode: the start-up overlay, then the dashboard from the shell\'s answers', async ({ page, site, startEngine, consoleErrors }) => {
  const engine = await startEngine();
  await useMockBridge(page, {
    commands: embeddedShell(engine.apiUrl, shellConfig),
    // The overlay stands until the shell has named its engine's address.
    held: ['get_runtime_config'],
  });
  await page.goto(site.url);

  await expect(page.getByText('Starting Pelorin')).toBeVisible();
  await expect(page.getByText('Please wait while Pelorin initializes...')).toBeVisible();
  await releaseBridgeCommand(page, 'get_runtime_config');
  await expect(page.getByText('Starting Pelorin')).toBeHidden();

  const strip = page.getByTestId('config-strip');
  await expect(strip.locator('[data-slot="badge"]')).toHaveText([
    'Embedded',
    'TCP: 192.168.1.20:7700',
    'Watching inbox',
    'MSH: 2 active',
    '1 sink',
  ]);
  await strip.getByText('MSH: 2 active').hover();
  await expect(page.getByRole('tooltip', { name: /HL7 MSH Overrides/ })).toContainText('• Sending App: PELORIN• Regenerate Control ID ✓');
  await strip.getByText('1 sink').hover();
  await expect(page.getByRole('tooltip', { name: /Webhook Sinks/ })).toContainText('• http://127.0.0.1:7500/hl7-messages 🔒');
  await expect(page.getByTestId('stat-pending')).toBeVisible();

  expect(site.requests).not.toContain('/config.json');
  expect(await bridgeCalls(page)).toEqual(
    expect.arrayContaining(['get_runtime_config', 'get_service_mode', 'get_lan_ip', 'get_pelorin_configuration']),
  );
  expect(await page.evaluate(() => window.__checkPelorinBridge!())).toEqual([]);
  expect(consoleErrors).toEqual([]);
});

test('desktop mode with the engine not answering: the overlay gives way to the connection screen', async ({ page, site }) => {
  const closedPort = await freePort();
  await useMockBridge(page, {
    commands: {
      get_runtime_config: { pelorin_api_url: `http://127.0.0.1:${closedPort}` },
      get_service_mode: { reject: 'state not managed' },
      get_lan_ip: null,
      get_pelorin_configuration: shellConfig,
    },
    held: ['get_runtime_config'],
  });
  await page.goto(site.url);
  await expect(page.getByText('Starting Pelorin')).toBeVisible();
  await releaseBridgeCommand(page, 'get_runtime_config');
  await expect(page.getByText('Connecting to Pelorin')).toBeVisible();
  await expect(page.getByText('Attempt 1 of 10')).toBeVisible();
  await expect(page.getByText('Starting Pelorin')).toBeHidden();
  expect(site.requests).not.toContain('/config.json');
});

test('a shell that names its engine only after seconds: every request goes to that engine, and the views show it', async ({
  page,
  site,
  startEngine,
  consoleErrors,
}) => {
  const engine = await startEngine();
  for (let i = 0; i < 3; i++) await sendMllp(engine.tcpPort, adtMessage());
  await engine.waitForRecords(3, (m) => m.state === 'Completed', 'three delivered messages');
  await useMockBridge(page, {
    commands: embeddedShell(engine.apiUrl, shellConfig),
    // Its engine starts slowly: the page has long mounted the dashboard when the answer comes.
    delays: { get_runtime_config: 3000 },
  });
  const elsewhere: string[] = [];
  page.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith(`${site.url}/`) && !url.startsWith(`${engine.apiUrl}/`)) elsewhere.push(url);
  });
  await page.goto(site.url);

  await expect(page.getByTestId('stat-completed').locator('.text-2xl')).toHaveText('3');
  await expect(page.getByTestId('message-row')).toHaveCount(3);
  await expect(page.getByText('Starting Pelorin')).toBeHidden();
  expect(elsewhere).toEqual([]);
  expect((await bridgeCalls(page)).filter((name) => name === 'get_runtime_config')).toHaveLength(1);
  expect(consoleErrors).toEqual([]);
});
