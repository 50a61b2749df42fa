import { expect, test } from './fixtures';
import { adtMessage, sendMllp } from './support/hl7';

test('the dashboard shows the configuration strip and the queue counters', async ({ page, site, webhook, startEngine, consoleErrors }) => {
  const engine = await startEngine({ inbox: true });
  site.useApi(engine.apiUrl);
  for (let i = 0; i < 2; i++) await sendMllp(engine.tcpPort, adtMessage());
  await engine.waitForRecords(2, (m) => m.state === 'Completed', 'two delivered messages');

  await page.goto(site.url);
  await expect(page.getByRole('heading', { name: 'Pelorin' })).toBeVisible();
  await expect(page.getByText('HL7 message broker and queue management')).toBeVisible();

  const strip = page.getByTestId('config-strip');
  await expect(strip.locator('[data-slot="badge"]')).toHaveText([
    'External',
    `TCP: 127.0.0.1:${engine.tcpPort}`,
    'Watching inbox',
    'MSH: None',
    '1 sink',
  ]);
  await strip.getByText('1 sink').hover();
  await expect(page.getByRole('tooltip', { name: /Webhook Sinks/ })).toContainText(`• ${webhook.url}`);

  for (const [field, count] of [['completed', '2'], ['pending', '0'], ['failed', '0'], ['cancelled', '0']] as const) {
    await expect(page.getByTestId(`stat-${field}`).locator('.text-2xl')).toHaveText(count);
  }
  await expect(page.getByTestId('stat-completed')).toContainText('Successfully processed');
  await expect(page.getByTestId('message-row')).toHaveCount(2);
  await expect(page.getByText('Showing 2 messages')).toBeVisible();
  expect(consoleErrors).toEqual([]);
});

test('45 messages page as 20, 20 and 5', async ({ page, site, startEngine }) => {
  const engine = await startEngine();
  site.useApi(engine.apiUrl);
  for (let i = 0; i < 45; i++) await sendMllp(engine.tcpPort, adtMessage());
  const requests: string[] = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/messages?')) requests.push(new URL(r.url()).search);
  });
  await page.goto(site.url);

  const previous = page.getByRole('button', { name: 'Previous' });
  const next = page.getByRole('button', { name: 'Next' });
  const rows = page.getByTestId('message-row');

  await expect(rows).toHaveCount(20);
  await expect(page.getByText('Showing 20 messages')).toBeVisible();
  await expect(previous).toBeDisabled();
  await expect(next).toBeEnabled();

  await next.click();
  await expect(rows).toHaveCount(20);
  await expect(previous).toBeEnabled();
  await expect(next).toBeEnabled();

  await next.click();
  await expect(rows).toHaveCount(5);
  await expect(page.getByText('Showing 5 messages')).toBeVisible();
  await expect(next).toBeDisabled();
  await expect(previous).toBeEnabled();
  expect(requests).toEqual(['?limit=20&offset=0', '?limit=20&offset=20', '?limit=20&offset=40']);

  await previous.click();
  await expect(rows).toHaveCount(20);
});

test('an empty queue reads "No messages found" with both buttons disabled', async ({ page, site, startEngine }) => {
  const engine = await startEngine();
  site.useApi(engine.apiUrl);
  await page.goto(site.url);
  await expect(page.getByText('No messages found')).toBeVisible();
  await expect(page.getByText('Showing 0 messages')).toBeVisible();
  await expect(page.getByRole('button', { name: 'Previous' })).toBeDisabled();
  await expect(page.getByRole('button', { name: 'Next' })).toBeDisabled();
});
