import { expect, type Page } from '@playwright/test';

/**
 * For what shows for a few seconds only (a toast, "Copied", the second before a reload): the
 * page's clock, installed before the page loads, is paused, and each look moves it on by a few
 * milliseconds. Zero-delay timers (rendering, the query cache's notifications) run; timers of
 * seconds do not, however long the machine takes, until the test moves the clock on itself.
 */
export async function pauseClock(page: Page): Promise<void> {
  // The page's clock runs on until it pauses, and it can pause only ahead of itself.
  for (;;) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 200);
      return;
    } catch (error) {
      if (!String(error).includes('Cannot fast-forward to the past')) throw error;
    }
  }
}

export function whilePaused<T>(page: Page, look: () => Promise<T>) {
  return expect.poll(async () => {
    await page.clock.runFor(5);
    return look();
  });
}
