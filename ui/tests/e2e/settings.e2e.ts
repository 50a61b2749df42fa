import type { Page } from '@playwright/test';
import { expect, test } from './fixtures';
import type { MockBridgeConfig } from '../../bridge/mock-bridge-types';
import type { Engine } from './support/engine';
import { pauseClock, whilePaused } from './support/clock';
import { bridgeCallArgs, bridgeCalls, embeddedShell, setBridgeAnswer, useMockBridge } from './support/desktop';
import { adtMessage, sendMllp } from './support/hl7';

const SECRET = 'tok-9f8e7d6c5b4a';

const shellConfig = {
  tcp: { port: 7700, enabled: true, host: '0.0.0.0' },
  watcher: { directory: '/data/inbox', enabled: true },
  msh_overrides: {
    sending_application: 'PELORIN',
    sending_facility: null,
    receiving_application: null,
    receiving_facility: null,
    processing_id: 'T',
    regenerate_timestamp: false,
    regenerate_control_id: true,
  },
  sinks: [{ type: 'webhook', url: 'http://127.0.0.1:7500/hl7-messages', secret: SECRET, timeout: 0 }],
  workers: { count: 8, max_attempts: 10 },
  api: { port: 7888, host: '127.0.0.1', enabled: true },
  redb: { data_dir: '/data/queue', cache_size: 268435456 },
};

const formControls = [
  '#tcp-host',
  '#tcp-port',
  '#tcp-enabled',
  '#api-host',
  '#api-port',
  '#api-enabled',
  '#worker-count',
  '#max-retry',
  '#watcher-directory',
  '#watcher-enabled',
  '#msh-sending-app',
  '#msh-sending-facility',
  '#msh-receiving-app',
  '#msh-receiving-facility',
  '#msh-processing-id',
  '#msh-regen-timestamp',
  '#msh-regen-control-id',
];

/** Every console line of the page, to look for what must never be logged. */
function consoleLines(page: Page): string[] {
  const lines: string[] = [];
  page.on('console', (message) => lines.push(message.text()));
  return lines;
}

async function openDesktopSettings(page: Page, engine: Engine, commands: MockBridgeConfig['commands']) {
  await useMockBridge(page, {
    commands: {
      ...embeddedShell(engine.apiUrl, shellConfig),
      save_pelorin_configuration: null,
      'plugin:process|restart': null,
      ...commands,
    },
  });
}

const saveButton = (page: Page) => page.getByRole('button', { name: 'Save Configuration' });

async function saveThroughConfirmation(page: Page) {
  await saveButton(page).click();
  const confirmation = page.getByRole('alertdialog', { name: 'Save Configuration?' });
  await expect(confirmation).toContainText('You will need to restart the application for the changes to take effect.');
  await confirmation.getByRole('button', { name: 'Save Configuration' }).click();
  await expect(confirmation).toBeHidden();
}

test.describe('browser mode, against the engine', () => {
  test('the configuration is read-only', async ({ page, site, startEngine, webhook, consoleErrors }) => {
    const engine = await startEngine();
    site.useApi(engine.apiUrl);
    await page.goto(`${site.url}/settings`);

    await expect(page.getByText('Read-Only Mode')).toBeVisible();
    await expect(page.getByText('Settings can be viewed but not saved in webapp mode.')).toBeVisible();
    await expect(page.locator('#tcp-port')).toHaveValue(String(engine.tcpPort));
    await expect(page.locator('#api-port')).toHaveValue(String(engine.apiPort));
    await expect(page.locator('#worker-count')).toHaveValue('2');
    for (const control of formControls) await expect(page.locator(control), control).toBeDisabled();

    const row = page.getByTestId('sink-row');
    await expect(row).toHaveCount(1);
    await expect(row).toContainText(webhook.url);
    await expect(row).toContainText('None');
    await expect(row.getByRole('button', { name: 'Edit sink' })).toBeDisabled();
    await expect(row.getByRole('button', { name: 'Delete sink' })).toBeDisabled();
    await expect(page.getByRole('button', { name: 'Add Sink' })).toBeDisabled();

    await expect(saveButton(page)).toBeDisabled();
    await page.getByTestId('save-tooltip-trigger').hover();
    await expect(page.getByRole('tooltip')).toContainText('Configuration saving is only available in desktop mode');
    await page.getByTestId('save-tooltip-trigger').click({ force: true });
    await expect(page.getByRole('alertdialog')).toHaveCount(0);
    expect(consoleErrors).toEqual([]);
  });

  test('Reset Database empties the queue and reloads the page', async ({ page, site, startEngine }) => {
    const engine = await startEngine();
    site.useApi(engine.apiUrl);
    for (let i = 0; i < 3; i++) await sendMllp(engine.tcpPort, adtMessage());
    await engine.waitForRecords(3, (m) => m.state === 'Completed', 'three delivered messages');
    await page.clock.install();
    await page.goto(`${site.url}/settings`);

    await page.getByRole('button', { name: 'Reset Database' }).click();
    const confirmation = page.getByRole('alertdialog', { name: 'Are you absolutely sure?' });
    await expect(confirmation).toContainText('This will permanently delete all messages and queue data from the database.');
    await expect(confirmation.getByRole('button', { name: 'Cancel' })).toBeFocused();
    const reloaded = page.waitForEvent('load');
    // The page reloads 1 s after the toast: the clock stands still until the toast has been seen.
    await pauseClock(page);
    await confirmation.getByRole('button', { name: 'Yes, reset database' }).click();
    await whilePaused(page, () => page.getByText('Database cleared successfully').isVisible()).toBe(true);
    await expect(page.getByText('Cleared 3 messages from queue')).toBeVisible();
    await page.clock.runFor(1000);
    await page.clock.resume();
    await reloaded;

    expect(await engine.messages()).toEqual([]);
    await page.getByRole('link', { name: 'Dashboard' }).click();
    for (const field of ['pending', 'processing', 'retrying', 'completed', 'failed', 'cancelled']) {
      await expect(page.getByTestId(`stat-${field}`).locator('.text-2xl')).toHaveText('0');
    }
  });

  test('a refused reset says why and keeps the page', async ({ page, site, startEngine }) => {
    const engine = await startEngine();
    site.useApi(engine.apiUrl);
    await page.route('**/api/messages/clear', (route) =>
      route.fulfill({ status: 500, body: '', headers: { 'Access-Control-Allow-Origin': '*' } }),
    );
    await page.goto(`${site.url}/settings`);
    let reloads = 0;
    page.on('load', () => (reloads += 1));
    await page.getByRole('button', { name: 'Reset Database' }).click();
    await page.getByRole('button', { name: 'Yes, reset database' }).click();
    await expect(page.getByText('Failed to clear database')).toBeVisible();
    await expect(page.getByText('HTTP error! status: 500')).toBeVisible();
    await expect(page.getByText('Failed to clear database')).toBeHidden();
    expect(reloads).toBe(0);
  });
});

test.describe('desktop mode, with the mock bridge', () => {
  test('the form loads from the shell and saves {config}; Restart Now restarts', async ({ page, site, startEngine, consoleErrors }) => {
    const engine = await startEngine();
    const lines = consoleLines(page);
    await openDesktopSettings(page, engine, {});
    await page.goto(`${site.url}/settings`);

    await expect(page.locator('#tcp-port')).toHaveValue('7700');
    await expect(page.locator('#watcher-directory')).toHaveValue('/data/inbox');
    await expect(page.locator('#msh-processing-id')).toHaveText(/T - Test/);
    await expect(page.getByText('Read-Only Mode')).toHaveCount(0);
    const row = page.getByTestId('sink-row');
    await expect(row).toContainText('••••••••');
    await expect(row).not.toContainText(SECRET);

    await page.locator('#tcp-port').fill('2575');
    await page.locator('#msh-sending-facility').fill('LAB');
    await page.getByText('Regenerate Message Timestamp (MSH-7)').click();
    await saveThroughConfirmation(page);

    await expect(page.getByText('Configuration saved successfully', { exact: true })).toBeVisible();
    const restart = page.getByRole('alertdialog', { name: 'Configuration Saved Successfully' });
    await expect(restart).toContainText('The application must be restarted for the changes to take effect.');
    expect(await bridgeCallArgs(page, 'save_pelorin_configuration')).toEqual([
      {
        config: {
          tcp: { host: '0.0.0.0', port: 2575, enabled: true },
          api: { port: 7888, host: '127.0.0.1', enabled: true },
          workers: { count: 8, max_attempts: 10 },
          watcher: { enabled: true, directory: '/data/inbox' },
          msh_overrides: {
            sending_application: 'PELORIN',
            sending_facility: 'LAB',
            processing_id: 'T',
            regenerate_timestamp: true,
            regenerate_control_id: true,
          },
          sinks: [{ type: 'webhook', url: 'http://127.0.0.1:7500/hl7-messages', secret: SECRET, timeout: 30 }],
        },
      },
    ]);

    // The save reads every query again, but the engine's address stays settled: the shell is not asked again.
    expect((await bridgeCalls(page)).filter((name) => name === 'get_runtime_config')).toHaveLength(1);
    await restart.getByRole('button', { name: 'Restart Now' }).click();
    await expect(restart).toBeHidden();
    await expect.poll(() => bridgeCalls(page)).toContain('plugin:process|restart');
    expect(lines.some((line) => line.startsWith('Saving configuration:'))).toBe(true);
    expect(lines.filter((line) => line.includes(SECRET))).toEqual([]);
    expect(consoleErrors).toEqual([]);
  });

  test('after Restart Later the page keeps showing the saved configuration', async ({ page, site, startEngine }) => {
    const engine = await startEngine();
    await openDesktopSettings(page, engine, {});
    await page.goto(`${site.url}/settings`);
    await page.locator('#worker-count').fill('3');
    await saveThroughConfirmation(page);
    await page.getByRole('button', { name: 'Restart Later' }).click();
    await expect(page.getByTestId('restart-pending')).toContainText('The engine keeps running with its previous configuration');

    await page.getByRole('link', { name: 'Dashboard' }).click();
    await expect(page.getByRole('heading', { name: 'Pelorin' })).toBeVisible();
    await page.getByRole('link', { name: 'Settings' }).click();
    await expect(page.getByTestId('restart-pending')).toBeVisible();
    await expect(page.locator('#worker-count')).toHaveValue('3');
  });

  test('a refused save shows the shell\'s text and no restart dialog; a refused restart asks for a manual one', async ({ page, site, startEngine }) => {
    const engine = await startEngine();
    const refusal = 'Configuration validation failed: Watcher directory must be specified when watcher is enabled';
    await openDesktopSettings(page, engine, { save_pelorin_configuration: { reject: refusal } });
    await page.goto(`${site.url}/settings`);
    await page.locator('#watcher-directory').fill('');
    await saveThroughConfirmation(page);
    await expect(page.getByText('Failed to save configuration')).toBeVisible();
    await expect(page.getByText(refusal)).toBeVisible();
    await expect(page.getByRole('alertdialog')).toHaveCount(0);
    await expect(page.locator('#watcher-directory')).toHaveValue('');

    await setBridgeAnswer(page, 'save_pelorin_configuration', null);
    await setBridgeAnswer(page, 'plugin:process|restart', { reject: 'plugin not allowed' });
    await saveThroughConfirmation(page);
    await page.getByRole('button', { name: 'Restart Now' }).click();
    await expect(page.getByText('Failed to restart application')).toBeVisible();
    await expect(page.getByText('Please restart manually')).toBeVisible();
  });

  test('Save stays off until the configuration has arrived', async ({ page, site, startEngine }) => {
    const engine = await startEngine();
    await openDesktopSettings(page, engine, { get_pelorin_configuration: { reject: 'state not managed' } });
    await page.goto(`${site.url}/settings`);
    await expect(page.getByTestId('config-waiting')).toBeVisible();
    await expect(saveButton(page)).toBeDisabled();

    await setBridgeAnswer(page, 'get_pelorin_configuration', shellConfig);
    await expect(page.locator('#watcher-directory')).toHaveValue('/data/inbox');
    await expect(saveButton(page)).toBeEnabled();
    await expect(page.getByTestId('config-waiting')).toHaveCount(0);
  });

  test('invalid numbers are shown under their fields and never sent', async ({ page, site, startEngine }) => {
    const engine = await startEngine();
    await openDesktopSettings(page, engine, {});
    await page.goto(`${site.url}/settings`);
    await expect(page.locator('#tcp-port')).toHaveValue('7700');

    for (const [field, value, error] of [
      ['#tcp-port', '', 'Enter a port from 1 to 65535'],
      ['#api-port', '70000', 'Enter a port from 1 to 65535'],
      ['#worker-count', '0', 'Enter a worker count of at least 1'],
      ['#max-retry', '-1', 'Enter a number of attempts of 0 or more'],
    ] as const) {
      await page.locator(field).fill(value);
      await expect(page.locator(`${field}-error`)).toHaveText(error);
    }
    await saveButton(page).click();
    await expect(page.getByRole('alertdialog')).toHaveCount(0);
    await expect(page.locator('#tcp-port')).toBeFocused();

    await page.locator('#tcp-port').fill('7701');
    await page.locator('#api-port').fill('7888');
    await page.locator('#worker-count').fill('1');
    await page.locator('#max-retry').fill('0');
    await expect(page.locator('[id$="-error"]')).toHaveCount(0);
    await saveThroughConfirmation(page);
    await expect(page.getByText('Configuration saved successfully', { exact: true })).toBeVisible();
    const [saved] = (await bridgeCallArgs(page, 'save_pelorin_configuration')) as [{ config: { tcp: unknown; workers: unknown } }];
    expect(saved.config.tcp).toEqual({ host: '0.0.0.0', port: 7701, enabled: true });
    expect(saved.config.workers).toEqual({ count: 1, max_attempts: 0 });
  });

  test('another API address is warned of in the form and in the confirmation', async ({ page, site, startEngine }) => {
    const engine = await startEngine();
    await openDesktopSettings(page, engine, {});
    await page.goto(`${site.url}/settings`);
    await expect(page.locator('#api-port')).toHaveValue('7888');
    await expect(page.getByTestId('api-address-warning')).toHaveCount(0);

    await page.getByText('Enabled').nth(1).click();
    await expect(page.locator('#api-enabled')).toHaveAttribute('data-state', 'unchecked');
    await expect(page.getByTestId('api-address-warning')).toBeVisible();
    await page.getByText('Enabled').nth(1).click();
    await expect(page.getByTestId('api-address-warning')).toHaveCount(0);

    await page.locator('#api-port').fill('7999');
    await expect(page.getByTestId('api-address-warning')).toContainText('can no longer reach the engine');
    await saveButton(page).click();
    await expect(page.getByTestId('api-address-confirm-warning')).toBeVisible();
  });

  test('sinks are added, edited and deleted in the list; secrets stay hidden', async ({ page, site, startEngine }) => {
    const engine = await startEngine();
    const lines = consoleLines(page);
    await openDesktopSettings(page, engine, {});
    await page.goto(`${site.url}/settings`);
    const rows = page.getByTestId('sink-row');
    await expect(rows).toHaveCount(1);

    await page.getByRole('button', { name: 'Add Sink' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add Webhook Sink' });
    await expect(dialog.locator('#webhook-timeout')).toHaveValue('30');
    await expect(dialog.locator('#webhook-secret')).toHaveAttribute('type', 'password');
    await expect(dialog.locator('#webhook-secret')).toHaveAttribute('autocomplete', 'new-password');
    await dialog.getByRole('button', { name: 'Add Sink' }).click();
    await expect(page.getByText('Please enter a webhook URL')).toBeVisible();
    await expect(dialog).toBeVisible();

    await dialog.locator('#webhook-url').fill('https://hooks.example/second');
    await dialog.locator('#webhook-secret').fill('x');
    await dialog.locator('#webhook-timeout').fill('0');
    await dialog.getByRole('button', { name: 'Add Sink' }).click();
    await expect(page.locator('#webhook-timeout-error')).toHaveText('Enter a timeout of at least 1 second');
    await dialog.locator('#webhook-timeout').fill('5');
    await dialog.getByRole('button', { name: 'Add Sink' }).click();
    await expect(page.getByText('Webhook sink added successfully')).toBeVisible();
    await expect(rows).toHaveCount(2);
    // One character or sixteen: the same mask.
    await expect(rows.nth(0).locator('td').nth(1)).toHaveText('••••••••');
    await expect(rows.nth(1).locator('td').nth(1)).toHaveText('••••••••');

    await rows.nth(0).getByRole('button', { name: 'Edit sink' }).click();
    const editor = page.getByRole('dialog', { name: 'Edit Webhook Sink' });
    await expect(editor.locator('#webhook-secret')).toHaveValue(SECRET);
    await expect(editor.locator('#webhook-timeout')).toHaveValue('30');
    await editor.locator('#webhook-url').fill('http://127.0.0.1:7500/changed');
    await editor.getByRole('button', { name: 'Cancel' }).click();
    await expect(rows.nth(0)).toContainText('http://127.0.0.1:7500/hl7-messages');

    await rows.nth(0).getByRole('button', { name: 'Edit sink' }).click();
    await editor.locator('#webhook-url').fill('http://127.0.0.1:7500/changed');
    await editor.getByRole('button', { name: 'Update Sink' }).click();
    await expect(page.getByText('Webhook sink updated successfully')).toBeVisible();
    await expect(rows.nth(0)).toContainText('http://127.0.0.1:7500/changed');

    await rows.nth(1).getByRole('button', { name: 'Delete sink' }).click();
    await expect(page.getByText('Webhook sink deleted successfully')).toBeVisible();
    await expect(rows).toHaveCount(1);

    await saveThroughConfirmation(page);
    await expect(page.getByText('Configuration saved successfully', { exact: true })).toBeVisible();
    const [saved] = (await bridgeCallArgs(page, 'save_pelorin_configuration')) as [{ config: { sinks: unknown } }];
    expect(saved.config.sinks).toEqual([{ type: 'webhook', url: 'http://127.0.0.1:7500/changed', secret: SECRET, timeout: 30 }]);
    expect(lines.filter((line) => line.includes(SECRET))).toEqual([]);
  });
});
