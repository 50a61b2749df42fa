import { describe, expect, it } from 'vitest';
import {
  mshBadgeText,
  overrideLines,
  shownHost,
  sinkLine,
  sinksBadgeText,
  watchedDirectory,
  watcherBadgeText,
} from '../../src/pages/dashboard/config-strip-rules';

describe('configuration strip', () => {
  it.each([
    ['0.0.0.0', '192.168.1.20', '192.168.1.20'],
    ['0.0.0.0', null, '127.0.0.1'],
    ['10.0.0.5', '192.168.1.20', '10.0.0.5'],
    ['127.0.0.1', null, '127.0.0.1'],
  ])('host %s with LAN address %s is shown as %s', (host, lan, shown) => {
    expect(shownHost(host, lan)).toBe(shown);
  });

  it.each([
    [{ enabled: true, directory: '/data/inbox' }, 'Watching inbox'],
    [{ enabled: true, directory: '/data/inbox/' }, 'Watching /data/inbox/'],
    [{ enabled: true, directory: 'inbox' }, 'Watching inbox'],
    [{ enabled: true, directory: null }, 'Not watching'],
    [{ enabled: true, directory: '' }, 'Not watching'],
    [{ enabled: false, directory: '/data/inbox' }, 'Not watching'],
    [undefined, 'Not watching'],
  ])('watcher %j reads %s', (watcher, text) => {
    expect(watcherBadgeText(watchedDirectory(watcher))).toBe(text);
  });

  it.each([
    [null, 'MSH: None', []],
    [{}, 'MSH: None', []],
    [{ processing_id: '', regenerate_timestamp: false, regenerate_control_id: false }, 'MSH: None', []],
    [
      { sending_application: 'APP', regenerate_control_id: true },
      'MSH: 2 active',
      ['• Sending App: APP', '• Regenerate Control ID ✓'],
    ],
    [
      {
        regenerate_control_id: true,
        regenerate_timestamp: true,
        processing_id: 'T',
        receiving_facility: 'RF',
        receiving_application: 'RA',
        sending_facility: 'SF',
        sending_application: 'SA',
      },
      'MSH: 7 active',
      [
        '• Sending App: SA',
        '• Sending Facility: SF',
        '• Receiving App: RA',
        '• Receiving Facility: RF',
        '• Processing ID: T',
        '• Regenerate Timestamp ✓',
        '• Regenerate Control ID ✓',
      ],
    ],
  ])('overrides %j: %s', (overrides, badge, lines) => {
    const shown = overrideLines(overrides);
    expect(shown).toEqual(lines);
    expect(mshBadgeText(shown.length)).toBe(badge);
  });

  const sink = (url: string, secret: string | null = null) => ({ type: 'webhook', url, secret });
  it.each([
    [[], 'No sinks'],
    [[sink('http://a')], '1 sink'],
    [[sink('http://a'), sink('http://b'), sink('http://c')], '3 sinks'],
  ])('sinks %j read %s', (sinks, text) => {
    expect(sinksBadgeText(sinks)).toBe(text);
  });

  it.each([
    [sink('http://a/hook'), '• http://a/hook '],
    [sink('http://a/hook', ''), '• http://a/hook '],
    [sink('http://a/hook', 's3cret'), '• http://a/hook 🔒'],
  ])('sink line for %j', (one, line) => {
    expect(sinkLine(one)).toBe(line);
  });
});
