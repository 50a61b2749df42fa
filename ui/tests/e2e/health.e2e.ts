import { expect, test } from './fixtures';
import { freePort } from './support/ports';

test('an engine that never answers: connecting screens, countdown, then "Service Unavailable" after the tenth probe', async ({
  page,
  site,
}) => {
  const closedPort = await freePort();
  site.useApi(`http://127.0.0.1:${closedPort}`);
  const probes: string[] = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/livez')) probes.push(r.url());
  });
  const start = new Date('2025-01-01T00:00:00Z');
  await page.clock.install({ time: start });
  await page.clock.pauseAt(new Date(start.getTime() + 1000));
  await page.goto(site.url);

  const retryButton = page.getByRole('button', { name: /Retry Now|Retrying\.\.\./ });
  await expect(page.getByText('Connecting to Pelorin')).toBeVisible();
  await expect(page.getByText('Please wait while connection is established')).toBeVisible();
  await expect(retryButton).toHaveText('Retry Now');
  await expect(retryButton).toBeEnabled();

  await page.clock.runFor(1000);
  await expect(page.getByText('Attempt 1 of 10', { exact: true })).toBeVisible();
  await expect(page.getByText('Retrying in 4 seconds...')).toBeVisible();
  await expect(page.getByText('Last error: Connection to Pelorin service failed')).toBeVisible();
  await expect(retryButton).toHaveText('Retrying...');
  await expect(retryButton).toBeDisabled();

  await page.clock.runFor(3000);
  await expect(page.getByText('Retrying in 1 second...')).toBeVisible();
  await page.clock.runFor(1000);
  await expect(page.getByText('Attempt 2 of 10', { exact: true })).toBeVisible();
  await expect(page.getByText('Retrying in 8 seconds...')).toBeVisible();
  await expect(page.getByText('Last error: Connection failed (attempt 2 of 10)')).toBeVisible();

  const delays = [8, 15, 30, 60, 60, 60, 60];
  for (const [index, seconds] of delays.entries()) {
    await page.clock.runFor(seconds * 1000);
    await expect(page.getByText(`Attempt ${index + 3} of 10`, { exact: true })).toBeVisible();
  }
  expect(probes).toHaveLength(9);
  await page.clock.runFor(60_000);
  await expect(page.getByText('Service Unavailable')).toBeVisible();
  await expect(page.getByText('Error details:')).toBeVisible();
  await expect(page.getByText('Unable to connect to Pelorin service after multiple attempts')).toHaveCount(2);
  await expect(page.getByText('• Pelorin service is running')).toBeVisible();
  expect(probes).toHaveLength(10);

  await page.clock.runFor(600_000);
  expect(probes).toHaveLength(10);

  await page.getByRole('button', { name: 'Try Again' }).click();
  await expect(page.getByText('Attempt 1 of 10', { exact: true })).toBeVisible();
  await expect(page.getByText('Retrying in 4 seconds...')).toBeVisible();
  expect(probes).toHaveLength(11);
});
