import { expect, test } from './fixtures';
import { adtMessage, sendMllp } from './support/hl7';

test('one failed statistics read shows "Error Loading Stats", then the counters return', async ({ page, site, startEngine }) => {
  const engine = await startEngine();
  site.useApi(engine.apiUrl);
  await page.goto(site.url);
  const pending = page.getByTestId('stat-pending');
  await expect(pending).toBeVisible();

  // The reads fail until the error card has been seen, however long that takes; then they pass.
  let failing = true;
  await page.route('**/api/stats', (route) =>
    failing ? route.fulfill({ status: 500, body: '', headers: { 'Access-Control-Allow-Origin': '*' } }) : route.continue(),
  );
  await expect(page.getByText('Error Loading Stats')).toBeVisible();
  await expect(page.getByText('HTTP error! status: 500')).toBeVisible();
  await expect(pending).toBeHidden();
  failing = false;
  await expect(pending).toBeVisible();
  await expect(page.getByText('Error Loading Stats')).toHaveCount(0);
});

test('/settings loads directly, the frame navigates, and an unknown path reads "Not Found"', async ({ page, site, startEngine }) => {
  const engine = await startEngine();
  site.useApi(engine.apiUrl);
  const mounts: string[] = [];
  page.on('console', (m) => {
    if (m.text().startsWith('[PelorinApp] Root component mounted')) mounts.push(m.text());
  });

  await page.goto(`${site.url}/settings`);
  await expect(page.getByRole('heading', { name: 'Settings' })).toBeVisible();
  await page.getByRole('link', { name: 'Dashboard' }).click();
  await expect(page.getByRole('heading', { name: 'Pelorin' })).toBeVisible();
  await page.getByRole('link', { name: 'Settings' }).click();
  await expect(page).toHaveURL(`${site.url}/settings`);
  await expect(page.getByRole('heading', { name: 'Settings' })).toBeVisible();
  expect(mounts).toHaveLength(1);

  await page.goto(`${site.url}/nope`);
  await expect(page.getByText('Not Found', { exact: true })).toBeVisible();
});

test('script in HL7 fields and inbox file names is shown as text and never runs', async ({ page, site, startEngine }) => {
  const engine = await startEngine({ inbox: true });
  site.useApi(engine.apiUrl);
  const fieldPayload = '<img src=x onerror="window.__pwned=1">';
  const filePayload = '<img src=y onerror=window.__pwned=2>';
  await sendMllp(engine.tcpPort, adtMessage(`${fieldPayload}<script>window.__pwned=3</script>`));
  const { writeFileSync } = await import('node:fs');
  writeFileSync(`${engine.inbox}/${filePayload}.hl7`, adtMessage());
  await engine.waitForRecords(2, () => true, 'both messages stored');
  await page.goto(site.url);

  await expect(page.getByTestId('message-row')).toHaveCount(2);
  await expect(page.getByText(filePayload, { exact: false })).toBeVisible();
  await page.getByTestId('message-row').filter({ hasNotText: filePayload }).click();
  const pid = page.getByRole('dialog').getByTestId('hl7-segment').nth(1);
  await pid.getByRole('button').click();
  await expect(pid.getByTestId('hl7-field').nth(4)).toContainText(`${fieldPayload}<script>window.__pwned=3</script>`);
  expect(await page.evaluate(() => (window as { __pwned?: number }).__pwned)).toBeUndefined();
  await expect(page.locator('img')).toHaveCount(0);
  await expect(page.locator('#root script')).toHaveCount(0);
});

test('a page that throws while drawing shows "Application Error" with the message', async ({ page, site, startEngine }) => {
  const engine = await startEngine();
  site.useApi(engine.apiUrl);
  // A record whose source details are not text cannot be drawn.
  await page.route('**/api/messages?*', (route) =>
    route.fulfill({
      status: 200,
      headers: { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'application/json' },
      body: JSON.stringify({
        messages: [{ id: 'x', state: 'Pending', attempts: 0, created_at: '2025-01-01T00:00:00Z', source: { details: { bad: 1 } } }],
        total: 1,
      }),
    }),
  );
  await page.goto(site.url);
  await expect(page.getByText('Application Error')).toBeVisible();
  await expect(page.getByText('Something went wrong and the application crashed. This is usually temporary.')).toBeVisible();
  await page.getByText('Error Details').click();
  await expect(page.locator('pre')).toContainText('Minified React error #31');

  await page.unroute('**/api/messages?*');
  await page.getByRole('button', { name: 'Try Again' }).click();
  await expect(page.getByText('No messages found')).toBeVisible();
});

test('a message list that cannot be reached at first is read again by itself', async ({ page, site, startEngine }) => {
  const engine = await startEngine();
  site.useApi(engine.apiUrl);
  let refusals = 2;
  await page.route('**/api/messages?*', (route) => (refusals-- > 0 ? route.abort('connectionrefused') : route.continue()));
  await page.goto(site.url);
  await expect(page.getByText('No messages found')).toBeVisible();
  await expect(page.getByTestId('messages-error')).toHaveCount(0);
  expect(refusals).toBeLessThan(0);
});
