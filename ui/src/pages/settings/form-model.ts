import type { EngineConfig, SinkConfig } from '../../shared/engine-types';

export type ProcessingId = '' | 'P' | 'T' | 'D';

/** One webhook of the page's list; `id` only tells the rows apart and is never sent. */
export interface WebhookSinkEntry {
  id: string;
  url: string;
  secret?: string | null;
  timeout: number;
}

// Number fields keep the typed text, so an emptied field stays empty (and is refused) instead of
// turning into 0; the numbers are taken from the text only once it has been validated.
export interface SettingsFormValues {
  tcp: { host: string; port: string; enabled: boolean };
  api: { host: string; port: string; enabled: boolean };
  workers: { count: string; max_attempts: string };
  watcher: { enabled: boolean; directory: string };
  msh: {
    sending_application: string;
    sending_facility: string;
    receiving_application: string;
    receiving_facility: string;
    processing_id: ProcessingId;
    regenerate_timestamp: boolean;
    regenerate_control_id: boolean;
  };
  sinks: WebhookSinkEntry[];
}

export const DEFAULT_SINK_TIMEOUT = 30;

/** What the form shows before any configuration has arrived. */
export const initialFormValues: SettingsFormValues = {
  tcp: { host: '0.0.0.0', port: '7700', enabled: true },
  api: { host: '127.0.0.1', port: '7888', enabled: true },
  workers: { count: '4', max_attempts: '10' },
  watcher: { enabled: false, directory: '' },
  msh: {
    sending_application: '',
    sending_facility: '',
    receiving_application: '',
    receiving_facility: '',
    processing_id: '',
    regenerate_timestamp: false,
    regenerate_control_id: false,
  },
  sinks: [],
};

/** A timeout of 0 or none means the engine's 30 seconds. */
export function sinkTimeout(timeout: number | null | undefined): number {
  return timeout ? timeout : DEFAULT_SINK_TIMEOUT;
}

const text = (value: unknown, current: string) => (typeof value === 'string' ? value : current);
const numberText = (value: unknown, current: string) => (typeof value === 'number' && Number.isFinite(value) ? String(value) : current);
const flag = (value: unknown, current: boolean) => (typeof value === 'boolean' ? value : current);
const orEmpty = (value: unknown) => (typeof value === 'string' ? value : '');
const processingId = (value: unknown): ProcessingId => (value === 'P' || value === 'T' || value === 'D' ? value : '');

/**
 * The form after a configuration object has arrived. A section the object lacks (the shell's
 * external-mode answer has no `api` or `workers`), a null `msh_overrides` and an empty `sinks`
 * list leave what the form holds.
 */
export function loadFormValues(config: Partial<EngineConfig>, current: SettingsFormValues): SettingsFormValues {
  const next: SettingsFormValues = { ...current };
  if (config.tcp) {
    next.tcp = {
      host: text(config.tcp.host, current.tcp.host),
      port: numberText(config.tcp.port, current.tcp.port),
      enabled: flag(config.tcp.enabled, current.tcp.enabled),
    };
  }
  if (config.api) {
    next.api = {
      host: text(config.api.host, current.api.host),
      port: numberText(config.api.port, current.api.port),
      enabled: flag(config.api.enabled, current.api.enabled),
    };
  }
  if (config.workers) {
    next.workers = {
      count: numberText(config.workers.count, current.workers.count),
      max_attempts: numberText(config.workers.max_attempts, current.workers.max_attempts),
    };
  }
  if (config.watcher) {
    next.watcher = { enabled: flag(config.watcher.enabled, current.watcher.enabled), directory: orEmpty(config.watcher.directory) };
  }
  const msh = config.msh_overrides;
  if (msh) {
    next.msh = {
      sending_application: orEmpty(msh.sending_application),
      sending_facility: orEmpty(msh.sending_facility),
      receiving_application: orEmpty(msh.receiving_application),
      receiving_facility: orEmpty(msh.receiving_facility),
      processing_id: processingId(msh.processing_id),
      regenerate_timestamp: msh.regenerate_timestamp === true,
      regenerate_control_id: msh.regenerate_control_id === true,
    };
  }
  if (Array.isArray(config.sinks) && config.sinks.length > 0) {
    next.sinks = config.sinks.map((sink, index) => ({
      id: `sink-${index}`,
      url: orEmpty(sink?.url),
      secret: sink?.secret,
      timeout: sinkTimeout(sink?.timeout),
    }));
  }
  return next;
}

/** The configuration object a save sends, built from validated form values. No `redb`. */
export function buildSaveConfig(values: SettingsFormValues): EngineConfig {
  const watcher: NonNullable<EngineConfig['watcher']> = { enabled: values.watcher.enabled };
  if (values.watcher.directory !== '') watcher.directory = values.watcher.directory;

  const m = values.msh;
  const msh: NonNullable<EngineConfig['msh_overrides']> = {};
  if (m.sending_application !== '') msh.sending_application = m.sending_application;
  if (m.sending_facility !== '') msh.sending_facility = m.sending_facility;
  if (m.receiving_application !== '') msh.receiving_application = m.receiving_application;
  if (m.receiving_facility !== '') msh.receiving_facility = m.receiving_facility;
  if (m.processing_id !== '') msh.processing_id = m.processing_id;
  msh.regenerate_timestamp = m.regenerate_timestamp;
  msh.regenerate_control_id = m.regenerate_control_id;

  return {
    tcp: { host: values.tcp.host, port: Number(values.tcp.port), enabled: values.tcp.enabled },
    api: { port: Number(values.api.port), host: values.api.host, enabled: values.api.enabled },
    workers: { count: Number(values.workers.count), max_attempts: Number(values.workers.max_attempts) },
    watcher,
    msh_overrides: msh,
    sinks: values.sinks.map((entry) => {
      const sink: SinkConfig = { type: 'webhook', url: entry.url };
      if (typeof entry.secret === 'string' && entry.secret !== '') sink.secret = entry.secret;
      sink.timeout = sinkTimeout(entry.timeout);
      return sink;
    }),
  };
}

/** A copy fit for the console: every sink's secret left out. */
export function configForLog(config: EngineConfig): EngineConfig {
  return {
    ...config,
    sinks: (config.sinks ?? []).map(
      (sink) => Object.fromEntries(Object.entries(sink).filter(([key]) => key !== 'secret')) as SinkConfig,
    ),
  };
}

/** Where the desktop reaches the engine; changing it is worth a warning. */
export interface ApiAddress {
  host: string;
  port: string;
  enabled: boolean;
}

export function apiAddressOf(config: Partial<EngineConfig> | undefined): ApiAddress {
  const api = config?.api;
  if (!api) return initialFormValues.api;
  return loadFormValues({ api }, initialFormValues).api;
}

export function apiAddressChanged(running: ApiAddress, edited: ApiAddress): boolean {
  return running.enabled !== edited.enabled || running.host !== edited.host || running.port.trim() !== edited.port.trim();
}
