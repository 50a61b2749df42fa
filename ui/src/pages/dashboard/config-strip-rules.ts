import type { MshOverrides, SinkConfig } from '../../shared/engine-types';

/** A wildcard listening host is shown as the address others would use to reach it. */
export function shownHost(host: string, lanIp: string | null): string {
  return host === '0.0.0.0' ? (lanIp ?? '127.0.0.1') : host;
}

export function watchedDirectory(watcher: { enabled?: boolean; directory?: string | null } | undefined): string | null {
  return watcher?.enabled && typeof watcher.directory === 'string' && watcher.directory !== '' ? watcher.directory : null;
}

/** "Watching inbox" for "/data/inbox"; a directory ending in "/" is shown whole. */
export function watcherBadgeText(directory: string | null): string {
  if (directory === null) return 'Not watching';
  const last = directory.slice(directory.lastIndexOf('/') + 1);
  return `Watching ${last === '' ? directory : last}`;
}

const overrideTexts: [keyof MshOverrides, string][] = [
  ['sending_application', 'Sending App'],
  ['sending_facility', 'Sending Facility'],
  ['receiving_application', 'Receiving App'],
  ['receiving_facility', 'Receiving Facility'],
  ['processing_id', 'Processing ID'],
];

/** One line per override that is set, in a fixed order. */
export function overrideLines(overrides: MshOverrides | null | undefined): string[] {
  if (!overrides) return [];
  const lines: string[] = [];
  for (const [key, label] of overrideTexts) {
    const value = overrides[key];
    if (typeof value === 'string' && value !== '') lines.push(`• ${label}: ${value}`);
  }
  if (overrides.regenerate_timestamp === true) lines.push('• Regenerate Timestamp ✓');
  if (overrides.regenerate_control_id === true) lines.push('• Regenerate Control ID ✓');
  return lines;
}

export function mshBadgeText(count: number): string {
  return `MSH: ${count > 0 ? `${count} active` : 'None'}`;
}

export function sinksBadgeText(sinks: readonly SinkConfig[] | undefined): string {
  const count = sinks?.length ?? 0;
  if (count === 0) return 'No sinks';
  return `${count} ${count === 1 ? 'sink' : 'sinks'}`;
}

export function sinkLine(sink: SinkConfig): string {
  const locked = typeof sink.secret === 'string' && sink.secret !== '';
  return `• ${sink.url} ${locked ? '🔒' : ''}`;
}
