import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { chooseApiBaseUrl, getApiBaseUrl, resetApiBaseUrl } from '../../src/runtime/api-base-url';
import { getRuntimeConfig, resetRuntimeConfigCache } from '../../src/runtime/runtime-config';

type Globals = { __PELORIN_DESKTOP__?: boolean; __PELORIN_IPC__?: unknown };

function answer(status: number, body: unknown, statusText = 'OK'): Response {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status, statusText });
}

describe('run-time configuration', () => {
  let fetchMock: ReturnType<typeof vi.fn>;

  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2025-03-04T12:00:00Z'));
    resetRuntimeConfigCache();
    resetApiBaseUrl();
    fetchMock = vi.fn();
    vi.stubGlobal('fetch', fetchMock);
    vi.spyOn(console, 'info').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });

  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
    delete (globalThis as Globals).__PELORIN_DESKTOP__;
    delete (globalThis as Globals).__PELORIN_IPC__;
  });

  it.each([
    ['a configured address', { pelorin_api_url: 'http://127.0.0.1:9000' }, { pelorin_api_url: 'http://127.0.0.1:9000' }],
    ['an extra key, dropped', { pelorin_api_url: 'http://a:1', other: 1 }, { pelorin_api_url: 'http://a:1' }],
    ['no address key', { other: 1 }, {}],
    ['the shipped empty address', { pelorin_api_url: '' }, { pelorin_api_url: '' }],
  ])('keeps only the address from the file: %s', async (_name, body, expected) => {
    fetchMock.mockResolvedValue(answer(200, body));
    expect(await getRuntimeConfig()).toStrictEqual(expected);
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('/config.json');
    expect(init.headers).toMatchObject({ 'Cache-Control': 'no-cache, no-store, must-revalidate', Pragma: 'no-cache', Expires: '0' });
  });

  it.each([
    ['a 404', () => Promise.resolve(answer(404, 'missing', 'Not Found')), 'Failed to fetch runtime config:', 'HTTP 404: Not Found'],
    ['a body that is not JSON', () => Promise.resolve(answer(200, '<html>')), 'Failed to fetch runtime config:', 'JSON'],
    ['a refused connection', () => Promise.reject(new TypeError('Failed to fetch')), 'Failed to fetch runtime config:', 'Failed to fetch'],
  ])('falls back to the empty object on %s, and caches nothing', async (_name, respond, warning, detail) => {
    fetchMock.mockImplementation(respond);
    expect(await getRuntimeConfig()).toStrictEqual({});
    const [first, error] = vi.mocked(console.warn).mock.calls[0];
    expect(first).toBe(`[RuntimeConfig] ${warning}`);
    expect(String(error)).toContain(detail);
    fetchMock.mockResolvedValue(answer(200, { pelorin_api_url: 'http://b:2' }));
    expect(await getRuntimeConfig()).toStrictEqual({ pelorin_api_url: 'http://b:2' });
  });

  it('gives up after the time-out', async () => {
    fetchMock.mockImplementation(
      (_url: string, init: RequestInit) =>
        new Promise((_resolve, reject) => init.signal!.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))),
    );
    const pending = getRuntimeConfig(2000);
    await vi.advanceTimersByTimeAsync(1999);
    expect(console.warn).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toStrictEqual({});
    expect(console.warn).toHaveBeenCalledWith('[RuntimeConfig] Fetch timeout after', 2000, 'ms, using fallback config');
  });

  it.each([
    [10_000, 1],
    [29_999, 1],
    [31_000, 2],
  ])('a second call %i ms after a success makes %i request(s) in all', async (later, requests) => {
    fetchMock.mockImplementation(() => Promise.resolve(answer(200, { pelorin_api_url: 'http://c:3' })));
    await getRuntimeConfig();
    vi.advanceTimersByTime(later);
    await getRuntimeConfig();
    expect(fetchMock).toHaveBeenCalledTimes(requests);
  });

  it('asks the shell in the desktop and never reads the file', async () => {
    const invoke = vi.fn().mockResolvedValue({ pelorin_api_url: '', extra: true });
    Object.assign(globalThis as Globals, { __PELORIN_DESKTOP__: true, __PELORIN_IPC__: { invoke, listen: () => () => {} } });
    expect(await getRuntimeConfig()).toStrictEqual({ pelorin_api_url: '' });
    expect(invoke).toHaveBeenCalledWith('get_runtime_config', {});
    invoke.mockRejectedValue('Command get_runtime_config not found');
    resetRuntimeConfigCache();
    expect(await getRuntimeConfig()).toStrictEqual({});
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('in the desktop, asks the shell again until its engine is up, then keeps its address', async () => {
    const invoke = vi.fn().mockResolvedValue({ pelorin_api_url: '' });
    Object.assign(globalThis as Globals, { __PELORIN_DESKTOP__: true, __PELORIN_IPC__: { invoke, listen: () => () => {} } });
    expect(await getApiBaseUrl()).toBe('http://localhost:7888');
    invoke.mockResolvedValue({ pelorin_api_url: 'http://127.0.0.1:7889' });
    expect(await getApiBaseUrl()).toBe('http://127.0.0.1:7889');
    invoke.mockResolvedValue({ pelorin_api_url: 'http://127.0.0.1:1' });
    vi.advanceTimersByTime(60_000);
    expect(await getApiBaseUrl()).toBe('http://127.0.0.1:7889');
    expect(invoke).toHaveBeenCalledTimes(2);
  });

  it.each([
    ['http://127.0.0.1:9000', 'http://127.0.0.1:9000'],
    ['http://127.0.0.1:9000/', 'http://127.0.0.1:9000'],
    ['', 'http://localhost:7888'],
    [undefined, 'http://localhost:7888'],
    [42, 'http://localhost:7888'],
  ])('the base address for %j is %s', (configured, expected) => {
    expect(chooseApiBaseUrl(configured)).toBe(expected);
  });

  it('resolves the base address once per page', async () => {
    fetchMock.mockResolvedValue(answer(200, { pelorin_api_url: 'http://d:4/' }));
    expect(await getApiBaseUrl()).toBe('http://d:4');
    vi.advanceTimersByTime(60_000);
    expect(await getApiBaseUrl()).toBe('http://d:4');
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(console.info).toHaveBeenCalledWith('[PelorinConfig] API URL resolved:', {
      runtime: 'http://d:4/',
      fallback: '',
      final: 'http://d:4',
      isDesktop: false,
    });
  });
});
