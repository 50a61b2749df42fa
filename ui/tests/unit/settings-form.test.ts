import { afterEach, describe, expect, it, vi } from 'vitest';
import type { EngineConfig } from '../../src/shared/engine-types';
import {
  apiAddressChanged,
  apiAddressOf,
  buildSaveConfig,
  initialFormValues,
  loadFormValues,
  type SettingsFormValues,
} from '../../src/pages/settings/form-model';
import { settingsSchema, sinkDialogSchema } from '../../src/pages/settings/form-schema';
import { saveConfiguration } from '../../src/pages/settings/save-configuration';
import { maskedSecret, SECRET_MASK } from '../../src/pages/settings/sinks-card';

const embedded: EngineConfig = {
  tcp: { port: 2575, enabled: false, host: '10.0.0.5' },
  watcher: { directory: '/data/inbox', enabled: true },
  msh_overrides: {
    sending_application: 'PELORIN',
    sending_facility: null,
    receiving_application: 'EHR',
    receiving_facility: null,
    processing_id: 'T',
    regenerate_timestamp: true,
    regenerate_control_id: false,
  },
  sinks: [
    { type: 'webhook', url: 'https://a.example/hook', secret: 's3cret', timeout: 12 },
    { type: 'webhook', url: 'https://b.example/hook', secret: null, timeout: 0 },
    { type: 'webhook', url: 'https://c.example/hook' },
  ],
  workers: { count: 16, max_attempts: 0 },
  api: { port: 9888, host: '0.0.0.0', enabled: true },
  redb: { data_dir: '/data/queue', cache_size: 268435456 },
};

// What the shell answers in external mode: no api, workers or redb; empty overrides and sinks.
const externalPlaceholder = {
  tcp: { host: '0.0.0.0', port: 7700, enabled: true },
  watcher: { enabled: false },
  msh_overrides: {},
  sinks: [],
} as unknown as EngineConfig;

// A form the user has already changed, to see what a load keeps.
const edited: SettingsFormValues = {
  ...initialFormValues,
  api: { host: '127.0.0.2', port: '9999', enabled: false },
  workers: { count: '3', max_attempts: '7' },
  watcher: { enabled: true, directory: '/typed' },
  msh: { ...initialFormValues.msh, sending_application: 'TYPED', processing_id: 'D', regenerate_control_id: true },
  sinks: [{ id: 'k2j3h4g5f', url: 'https://typed.example/hook', secret: 'x', timeout: 5 }],
};

describe('loading the form from a configuration', () => {
  it.each<[string, Partial<EngineConfig>, SettingsFormValues, Partial<SettingsFormValues>]>([
    [
      'the embedded configuration',
      embedded,
      initialFormValues,
      {
        tcp: { host: '10.0.0.5', port: '2575', enabled: false },
        api: { host: '0.0.0.0', port: '9888', enabled: true },
        workers: { count: '16', max_attempts: '0' },
        watcher: { enabled: true, directory: '/data/inbox' },
        msh: {
          sending_application: 'PELORIN',
          sending_facility: '',
          receiving_application: 'EHR',
          receiving_facility: '',
          processing_id: 'T',
          regenerate_timestamp: true,
          regenerate_control_id: false,
        },
        sinks: [
          { id: 'sink-0', url: 'https://a.example/hook', secret: 's3cret', timeout: 12 },
          { id: 'sink-1', url: 'https://b.example/hook', secret: null, timeout: 30 },
          { id: 'sink-2', url: 'https://c.example/hook', secret: undefined, timeout: 30 },
        ],
      },
    ],
    [
      'the external placeholder: api, workers and sinks stay, msh empties',
      externalPlaceholder,
      edited,
      {
        tcp: { host: '0.0.0.0', port: '7700', enabled: true },
        api: edited.api,
        workers: edited.workers,
        watcher: { enabled: false, directory: '' },
        msh: initialFormValues.msh,
        sinks: edited.sinks,
      },
    ],
    ['null MSH overrides leave the MSH fields', { ...embedded, msh_overrides: null }, edited, { msh: edited.msh }],
    ['absent MSH overrides leave the MSH fields', { tcp: embedded.tcp, sinks: embedded.sinks }, edited, { msh: edited.msh, api: edited.api }],
    ['an empty sink list keeps the typed sinks', { ...embedded, sinks: [] }, edited, { sinks: edited.sinks }],
    [
      'an unknown processing id is none',
      { ...embedded, msh_overrides: { processing_id: 'X' } },
      edited,
      { msh: { ...initialFormValues.msh, processing_id: '' } },
    ],
    ['a null watcher directory is empty text', { ...embedded, watcher: { enabled: false, directory: null } }, edited, { watcher: { enabled: false, directory: '' } }],
  ])('%s', (_name, config, current, expected) => {
    expect(loadFormValues(config, current)).toMatchObject(expected);
  });
});

describe('building the configuration to save', () => {
  it('from the initial values: every section but redb, in order', () => {
    const saved = buildSaveConfig(initialFormValues);
    expect(JSON.stringify(saved)).toBe(
      JSON.stringify({
        tcp: { host: '0.0.0.0', port: 7700, enabled: true },
        api: { port: 7888, host: '127.0.0.1', enabled: true },
        workers: { count: 4, max_attempts: 10 },
        watcher: { enabled: false },
        msh_overrides: { regenerate_timestamp: false, regenerate_control_id: false },
        sinks: [],
      }),
    );
  });

  it.each<[string, Partial<SettingsFormValues>, Partial<EngineConfig>]>([
    ['a directory is kept while the watcher is off', { watcher: { enabled: false, directory: '/in' } }, { watcher: { enabled: false, directory: '/in' } }],
    [
      'texts go as typed, empty ones are left out',
      { tcp: { host: ' 10.0.0.1 ', port: '2575', enabled: false }, msh: { ...initialFormValues.msh, sending_facility: ' FAC ', processing_id: 'P' } },
      {
        tcp: { host: ' 10.0.0.1 ', port: 2575, enabled: false },
        msh_overrides: { sending_facility: ' FAC ', processing_id: 'P', regenerate_timestamp: false, regenerate_control_id: false },
      },
    ],
    [
      'sinks: secrets only when non-empty, timeout 0 or missing is 30, no page ids',
      {
        sinks: [
          { id: 'sink-0', url: 'https://a/h', secret: 'abc', timeout: 0 },
          { id: 'x1', url: 'https://b/h', secret: '', timeout: 9 },
          { id: 'x2', url: 'https://c/h', secret: null, timeout: undefined as unknown as number },
        ],
      },
      {
        sinks: [
          { type: 'webhook', url: 'https://a/h', secret: 'abc', timeout: 30 },
          { type: 'webhook', url: 'https://b/h', timeout: 9 },
          { type: 'webhook', url: 'https://c/h', timeout: 30 },
        ],
      },
    ],
  ])('%s', (_name, change, expected) => {
    const saved = buildSaveConfig({ ...initialFormValues, ...change });
    expect(saved).toStrictEqual({ ...buildSaveConfig(initialFormValues), ...expected });
    expect(saved).not.toHaveProperty('redb');
  });

  it('a received configuration goes back out without redb and with its secret', () => {
    const saved = buildSaveConfig(loadFormValues(embedded, initialFormValues));
    expect(Object.keys(saved)).toEqual(['tcp', 'api', 'workers', 'watcher', 'msh_overrides', 'sinks']);
    expect(saved.sinks[0]).toStrictEqual({ type: 'webhook', url: 'https://a.example/hook', secret: 's3cret', timeout: 12 });
    expect(saved.workers).toStrictEqual({ count: 16, max_attempts: 0 });
  });
});

describe('validation before a save', () => {
  const withValues = (change: Partial<SettingsFormValues>) => settingsSchema.safeParse({ ...initialFormValues, ...change });
  it.each<[string, Partial<SettingsFormValues>, string | null]>([
    ['the initial values', {}, null],
    ['an emptied TCP port', { tcp: { ...initialFormValues.tcp, port: '' } }, 'tcp.port'],
    ['TCP port 0', { tcp: { ...initialFormValues.tcp, port: '0' } }, 'tcp.port'],
    ['API port 65536', { api: { ...initialFormValues.api, port: '65536' } }, 'api.port'],
    ['API port 65535', { api: { ...initialFormValues.api, port: '65535' } }, null],
    ['a fractional port', { api: { ...initialFormValues.api, port: '80.5' } }, 'api.port'],
    ['no workers', { workers: { count: '0', max_attempts: '10' } }, 'workers.count'],
    ['an emptied worker count', { workers: { count: '', max_attempts: '10' } }, 'workers.count'],
    ['no retries', { workers: { count: '1', max_attempts: '0' } }, null],
    ['negative attempts', { workers: { count: '1', max_attempts: '-1' } }, 'workers.max_attempts'],
  ])('%s', (_name, change, failingPath) => {
    const result = withValues(change);
    if (failingPath === null) expect(result.success).toBe(true);
    else expect(result.error?.issues.map((issue) => issue.path.join('.'))).toEqual([failingPath]);
  });

  it.each([
    ['a URL and the default timeout', { url: 'https://a/h', secret: '', timeout: '30' }, []],
    ['an empty URL', { url: '', secret: '', timeout: '30' }, ['url']],
    ['a URL of spaces is taken', { url: '  ', secret: '', timeout: '30' }, []],
    ['timeout 0', { url: 'https://a/h', secret: '', timeout: '0' }, ['timeout']],
    ['an emptied timeout', { url: 'https://a/h', secret: '', timeout: '' }, ['timeout']],
  ])('the sink dialog: %s', (_name, values, failing) => {
    const result = sinkDialogSchema.safeParse(values);
    expect(result.error?.issues.map((issue) => issue.path.join('.')) ?? []).toEqual(failing);
  });
});

describe('secrets', () => {
  afterEach(() => {
    vi.restoreAllMocks();
    delete (globalThis as { __PELORIN_DESKTOP__?: boolean }).__PELORIN_DESKTOP__;
    delete (globalThis as { __PELORIN_IPC__?: unknown }).__PELORIN_IPC__;
  });

  it.each([
    ['a one-letter secret', 'a', SECRET_MASK],
    ['a long secret', 'x'.repeat(64), SECRET_MASK],
    ['an empty secret', '', null],
    ['no secret', null, null],
  ])('the table masks %s the same way', (_name, secret, shown) => {
    expect(maskedSecret(secret)).toBe(shown);
  });

  it('the shell gets them in clear; the console never', async () => {
    const invoke = vi.fn<(name: string, args: { config: EngineConfig }) => Promise<unknown>>().mockResolvedValue(null);
    Object.assign(globalThis, { __PELORIN_DESKTOP__: true, __PELORIN_IPC__: { invoke, listen: () => () => {} } });
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const config = buildSaveConfig(loadFormValues(embedded, initialFormValues));

    await saveConfiguration(config);

    expect(invoke).toHaveBeenCalledWith('save_pelorin_configuration', { config });
    expect(invoke.mock.calls[0]?.[1].config.sinks[0]?.secret).toBe('s3cret');
    expect(log).toHaveBeenCalledWith('Saving configuration:', expect.anything());
    expect(JSON.stringify(log.mock.calls)).not.toContain('s3cret');
    expect(config.sinks[0]?.secret).toBe('s3cret');
  });

  it('in a browser nothing is sent and the refusal says so', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    await expect(saveConfiguration(buildSaveConfig(loadFormValues(embedded, initialFormValues)))).rejects.toThrow(
      'Configuration save not available in web mode',
    );
    expect(JSON.stringify(log.mock.calls)).not.toContain('s3cret');
  });
});

describe('the API address warning', () => {
  it.each([
    ['unchanged', embedded, { host: '0.0.0.0', port: '9888', enabled: true }, false],
    ['another port', embedded, { host: '0.0.0.0', port: '9889', enabled: true }, true],
    ['another host', embedded, { host: '127.0.0.1', port: '9888', enabled: true }, true],
    ['turned off', embedded, { host: '0.0.0.0', port: '9888', enabled: false }, true],
    ['no api section: the defaults run', externalPlaceholder, initialFormValues.api, false],
  ])('%s', (_name, running, editedApi, warns) => {
    expect(apiAddressChanged(apiAddressOf(running), editedApi)).toBe(warns);
  });
});
