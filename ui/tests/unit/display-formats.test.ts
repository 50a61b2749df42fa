import { describe, expect, it } from 'vitest';
import { formatDetailTime, formatTableTime } from '../../src/pages/dashboard/dates';
import { formatRetryEstimate } from '../../src/pages/dashboard/retry-estimate';

describe('display formats', () => {
  it.each([
    ['2025-12-15T14:05:09Z', 'UTC', 'Dec 15, 02:05 PM'],
    ['2025-12-15T14:05:09.123456Z', 'America/New_York', 'Dec 15, 09:05 AM'],
    ['2025-12-31T23:30:00Z', 'Asia/Tokyo', 'Jan 1, 08:30 AM'],
    ['not a time', 'UTC', 'not a time'],
  ])('table time of %s in %s is %s', (text, zone, shown) => {
    expect(formatTableTime(text, zone)).toBe(shown);
  });

  it.each([
    ['2025-03-04T21:05:07Z', 'UTC', 'Mar 4, 2025, 09:05:07 PM'],
    ['2025-03-04T21:05:07.5Z', 'Asia/Kolkata', 'Mar 5, 2025, 02:35:07 AM'],
    ['2025-03-04T00:00:00Z', 'UTC', 'Mar 4, 2025, 12:00:00 AM'],
  ])('detail time of %s in %s is %s', (text, zone, shown) => {
    expect(formatDetailTime(text, zone)).toBe(shown);
  });

  it.each([
    [0, '15s'],
    [1, '30s'],
    [2, '1m'],
    [3, '2m'],
    [4, '4m'],
    [5, '8m'],
    [6, '15m'],
    [42, '15m'],
  ])('retry estimate after %i attempts is %s', (attempts, text) => {
    expect(formatRetryEstimate(attempts)).toBe(text);
  });
});
