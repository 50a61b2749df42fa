import type { QueuedMessage } from '../../src/shared/engine-types';
import type { Page } from '@playwright/test';
import { expect, test } from './fixtures';
import { pauseClock, whilePaused } from './support/clock';
import { adtMessage, oruMessage, sendMllp } from './support/hl7';

/**
 * The engine moves a failing record between Retrying and Processing on its own schedule; the
 * dialog is shown it as Retrying, the state whose actions these tests try. Other answers pass.
 */
async function showRecordsAsRetrying(page: Page) {
  await page.route('**/api/messages/*', async (route) => {
    if (route.request().method() !== 'GET') return route.continue();
    const response = await route.fetch();
    if (!response.ok()) return route.fulfill({ response });
    const record = (await response.json()) as QueuedMessage;
    return route.fulfill({ response, json: { ...record, state: 'Retrying' } });
  });
}

test('an ORU^R01 message shows its four segments, coded OBX values and code mappings; copy keeps its CRs', async ({
  page,
  context,
  site,
  startEngine,
}) => {
  const engine = await startEngine();
  site.useApi(engine.apiUrl);
  const oru = oruMessage();
  await sendMllp(engine.tcpPort, oru);
  await engine.waitForRecords(1, (m) => m.state === 'Completed', 'the ORU message delivered');
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: site.url });
  await page.clock.install();
  await page.goto(site.url);

  await page.getByTestId('message-row').click();
  const dialog = page.getByRole('dialog');
  await expect(dialog.getByRole('heading', { name: 'Message Details' })).toBeVisible();
  await expect(dialog.getByText('4 segments')).toBeVisible();
  await expect(dialog.getByTestId('hl7-segment')).toHaveCount(4);
  await expect(dialog.getByText('Raw:')).toHaveCount(1);
  await expect(dialog.getByRole('tab')).toHaveText(['HL7 Message', 'HL7 Code Mappings']);
  await expect(dialog.getByText('Completed', { exact: true })).toBeVisible();
  await expect(dialog.getByRole('button', { name: 'Retry' })).toHaveCount(0);
  await expect(dialog.getByRole('button', { name: 'Cancel' })).toHaveCount(0);

  const obx = dialog.getByTestId('hl7-segment').nth(3);
  await obx.getByRole('button').click();
  await expect(obx.getByTestId('hl7-field').nth(2)).toHaveText('3:1554-5GlucoseLN');
  await expect(obx.getByTestId('hl7-field').nth(4)).toHaveText('5:55HighL');
  await expect(obx.getByTestId('hl7-field').nth(3)).toHaveText('4:(empty)');

  // "Copied" shows for 2 s: the clock stands still until it has been seen.
  await pauseClock(page);
  await dialog.getByRole('button', { name: 'Copy' }).click();
  await whilePaused(page, () => dialog.getByRole('button', { name: 'Copied' }).isVisible()).toBe(true);
  expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(oru);
  await page.clock.runFor(2000);
  await whilePaused(page, () => dialog.getByRole('button', { name: 'Copy' }).isVisible()).toBe(true);
  await page.clock.resume();

  await dialog.getByRole('tab', { name: 'HL7 Code Mappings' }).click();
  await expect(dialog.getByTestId('mapping-row')).toHaveText(['OBRLCBCBlood count', 'OBXLN1554-5Glucose']);
});

test('an ADT message has no code mappings tab', async ({ page, site, startEngine }) => {
  const engine = await startEngine();
  site.useApi(engine.apiUrl);
  await sendMllp(engine.tcpPort, adtMessage());
  await page.goto(site.url);
  await page.getByTestId('message-row').click();
  await expect(page.getByRole('dialog').getByText('2 segments')).toBeVisible();
  await expect(page.getByRole('dialog').getByRole('tab')).toHaveText(['HL7 Message']);
});

test('retrying a failed message raises a toast and the row leaves Failed', async ({ page, site, webhook, startEngine }) => {
  webhook.status = 500;
  const engine = await startEngine({ maxAttempts: 1 });
  site.useApi(engine.apiUrl);
  await sendMllp(engine.tcpPort, adtMessage());
  const [failed] = (await engine.waitForRecords(1, (m) => m.state === 'Failed', 'the message to fail')) as [QueuedMessage];
  await page.clock.install();
  await page.goto(site.url);

  const row = page.getByTestId('message-row');
  await expect(row.locator('[data-slot="badge"]')).toHaveText('Failed');
  await row.click();
  const dialog = page.getByRole('dialog');
  await expect(dialog.getByText('Error', { exact: true })).toBeVisible();
  await expect(dialog.getByText('1 / 1')).toBeVisible();
  await expect(dialog.getByText('Next Retry')).toHaveCount(0);
  await expect(dialog.getByRole('button', { name: 'Cancel' })).toHaveCount(0);

  webhook.status = 200;
  await pauseClock(page);
  await dialog.getByRole('button', { name: 'Retry' }).click();
  const toast = page.locator('[data-sonner-toast]');
  await whilePaused(page, () => toast.count()).toBe(1);
  await expect(toast).toContainText('Message retry triggered successfully');
  await expect(toast).toContainText(`Message ${failed.id.slice(0, 8)}... will be reprocessed`);
  await page.clock.resume();
  await expect(dialog).toBeHidden();
  await expect(row.locator('[data-slot="badge"]')).not.toHaveText('Failed');

  await engine.waitForRecords(1, (m) => m.state === 'Completed', 'the retried message delivered');
  await page.getByRole('button', { name: 'Reload' }).click();
  await expect(row.locator('[data-slot="badge"]')).toHaveText('Completed');
});

test('cancelling a retrying message closes the dialog and the row turns Cancelled', async ({ page, site, webhook, startEngine }) => {
  webhook.status = 503;
  const engine = await startEngine();
  site.useApi(engine.apiUrl);
  await sendMllp(engine.tcpPort, adtMessage());
  await engine.waitForRecords(1, (m) => m.attempts >= 1, 'the first failed delivery');
  await showRecordsAsRetrying(page);
  await page.goto(site.url);

  await page.getByTestId('message-row').click();
  const dialog = page.getByRole('dialog');
  // The engine keeps retrying meanwhile: the estimate follows the attempts the dialog shows.
  const attempts = Number((await dialog.getByText(/^\d+ \/ 10$/).textContent())!.split(' ')[0]);
  const estimates = ['15s', '30s', '1m', '2m', '4m', '8m', '15m'];
  await expect(dialog.getByText(`Expected in ~${estimates[Math.min(attempts, 6)]}`)).toBeVisible();
  await expect(dialog.getByRole('button')).toContainText(['Force Retry Now', 'Cancel', 'Close']);
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await expect(dialog).toBeHidden();
  await expect(page.getByTestId('message-row').locator('[data-slot="badge"]')).toHaveText('Cancelled');
  await expect(page.locator('[data-sonner-toast]')).toHaveCount(0);
  await engine.waitForRecords(1, (m) => m.state === 'Cancelled', 'the record cancelled');
});

test('a record cleared meanwhile: 404 texts, error toasts, at most three toasts shown', async ({ page, site, webhook, startEngine }) => {
  webhook.status = 503;
  const engine = await startEngine();
  site.useApi(engine.apiUrl);
  await sendMllp(engine.tcpPort, adtMessage());
  await engine.waitForRecords(1, (m) => m.attempts >= 1, 'a failed delivery');
  await showRecordsAsRetrying(page);
  await page.clock.install();
  await page.goto(site.url);

  await page.getByTestId('message-row').click();
  const dialog = page.getByRole('dialog');
  const forceRetry = dialog.getByRole('button', { name: 'Force Retry Now' });
  await expect(forceRetry).toBeVisible();
  await engine.clear();

  // Toasts leave after 4 s: the clock stands still while four of them are raised and counted.
  await pauseClock(page);
  const toasts = page.locator('[data-sonner-toast]');
  for (let i = 1; i <= 4; i++) {
    await forceRetry.click();
    await whilePaused(page, () => toasts.count()).toBe(i);
    await whilePaused(page, () => forceRetry.isEnabled()).toBe(true);
  }
  await expect(toasts.first()).toContainText('Failed to retry message');
  await expect(toasts.first()).toContainText('API Error: 404 -');
  await whilePaused(page, () => page.locator('[data-sonner-toast][data-visible="true"]').count()).toBe(3);
  await expect(dialog).toBeVisible();

  await dialog.getByRole('button', { name: 'Cancel' }).click();
  const cancelRefused = page.locator('[data-sonner-toast]', { hasText: 'Failed to cancel message' });
  await whilePaused(page, () => cancelRefused.count()).toBe(1);
  await expect(cancelRefused).toContainText('API Error: 404 -');
  await page.clock.resume();
  await expect(dialog).toBeHidden();

  await page.getByTestId('message-row').click();
  await expect(dialog.getByTestId('detail-error')).toHaveText('HTTP error! status: 404');
  await expect(dialog.locator('[data-slot="dialog-footer"]')).toHaveCount(0);
});
