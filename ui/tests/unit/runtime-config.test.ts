import { QueryClient } from '@tanstack/react-query';
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest';

type Globals = { __PELORIN_DESKTOP__?: boolean; __PELORIN_IPC__?: unknown };

function answer(status: number, body: unknown, statusText = 'OK'): Response {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status, statusText });
}

// Each test starts with a fresh page: new modules, so nothing is remembered from another test.
const runtimeConfig = () => import('../../src/runtime/runtime-config');
const apiBaseUrl = () => import('../../src/runtime/api-base-url');
const queries = () => import('../../src/engine/queries');

function useShell(invoke: (...args: unknown[]) => Promise<unknown>) {
  Object.assign(globalThis as Globals, { __PELORIN_DESKTOP__: true, __PELORIN_IPC__: { invoke, listen: () => () => {} } });
}

describe('run-time configuration', () => {
  let fetchMock: Mock<typeof fetch>;

  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2025-03-04T12:00:00Z'));
    vi.resetModules();
    fetchMock = vi.fn<typeof fetch>();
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
    const { getRuntimeConfig } = await runtimeConfig();
    fetchMock.mockResolvedValue(answer(200, body));
    expect(await getRuntimeConfig()).toStrictEqual(expected);
    const [url, init] = fetchMock.mock.calls[0]!;
    expect(url).toBe('/config.json');
    expect(init?.headers).toMatchObject({ 'Cache-Control': 'no-cache, no-store, must-revalidate', Pragma: 'no-cache', Expires: '0' });
  });

  it.each([
    ['a 404', () => Promise.resolve(answer(404, 'missing', 'Not Found')), 'Failed to fetch runtime config:', 'HTTP 404: Not Found'],
    ['a body that is not JSON', () => Promise.resolve(answer(200, '<html>')), 'Failed to fetch runtime config:', 'JSON'],
    ['a refused connection', () => Promise.reject(new TypeError('Failed to fetch')), 'Failed to fetch runtime config:', 'Failed to fetch'],
  ])('falls back to the empty object on %s, and caches nothing', async (_name, respond, warning, detail) => {
    const { getRuntimeConfig } = await runtimeConfig();
    fetchMock.mockImplementation(respond);
    expect(await getRuntimeConfig()).toStrictEqual({});
    const [first, error] = vi.mocked(console.warn).mock.calls[0] as unknown[];
    expect(first).toBe(`[RuntimeConfig] ${warning}`);
    expect(String(error)).toContain(detail);
    fetchMock.mockResolvedValue(answer(200, { pelorin_api_url: 'http://b:2' }));
    expect(await getRuntimeConfig()).toStrictEqual({ pelorin_api_url: 'http://b:2' });
  });

  it('gives up after the time-out', async () => {
    const { getRuntimeConfig } = await runtimeConfig();
    fetchMock.mockImplementation(
      (_url, init) =>
        new Promise((_resolve, reject) => init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))),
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
    const { getRuntimeConfig } = await runtimeConfig();
    fetchMock.mockImplementation(() => Promise.resolve(answer(200, { pelorin_api_url: 'http://c:3' })));
    await getRuntimeConfig();
    vi.advanceTimersByTime(later);
    await getRuntimeConfig();
    expect(fetchMock).toHaveBeenCalledTimes(requests);
  });

  it('asks the shell in the desktop and never reads the file', async () => {
    const { getRuntimeConfig } = await runtimeConfig();
    const invoke = vi.fn().mockResolvedValue({ pelorin_api_url: 'http://127.0.0.1:7888', extra: true });
    useShell(invoke);
    expect(await getRuntimeConfig()).toStrictEqual({ pelorin_api_url: 'http://127.0.0.1:7888' });
    expect(invoke).toHaveBeenCalledWith('get_runtime_config', {});
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it.each([
    ['refused (its wait for the engine ran out)', () => Promise.reject('The engine is still starting')],
    ['answered with something else', () => Promise.resolve(null)],
  ])('in the desktop, a shell that %s is asked again, and no other address is taken meanwhile', async (_name, first) => {
    const { getRuntimeConfig } = await runtimeConfig();
    const invoke = vi.fn().mockImplementationOnce(first).mockResolvedValue({ pelorin_api_url: 'http://127.0.0.1:7889' });
    useShell(invoke);
    let settled: unknown;
    void getRuntimeConfig().then((config) => (settled = config));
    await vi.advanceTimersByTimeAsync(999);
    expect(settled).toBeUndefined();
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(vi.mocked(console.warn).mock.calls[0]?.[0]).toBe('[RuntimeConfig] Fetching runtime config from the desktop shell failed:');
    await vi.advanceTimersByTimeAsync(1);
    expect(settled).toStrictEqual({ pelorin_api_url: 'http://127.0.0.1:7889' });
    expect(invoke).toHaveBeenCalledTimes(2);
  });

  it.each([
    ['its engine on another port', 'http://127.0.0.1:7889', 'http://127.0.0.1:7889'],
    ['its engine on the default address', 'http://127.0.0.1:7888', 'http://127.0.0.1:7888'],
    ['no engine running', '', 'http://127.0.0.1:7888'],
  ])('in the desktop the page settles on the shell\'s first answer (%s) and asks no more', async (_name, answered, address) => {
    const { apiBaseUrlQuery } = await queries();
    const invoke = vi.fn().mockResolvedValue({ pelorin_api_url: answered });
    useShell(invoke);
    const client = new QueryClient();
    expect(await client.query(apiBaseUrlQuery)).toBe(address);
    await client.invalidateQueries();
    vi.advanceTimersByTime(60_000);
    expect(await client.query(apiBaseUrlQuery)).toBe(address);
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(vi.mocked(console.info).mock.calls.filter(([line]) => line === '[PelorinConfig] API URL resolved:')).toEqual([
      ['[PelorinConfig] API URL resolved:', { runtime: answered, fallback: '', final: address, isDesktop: true }],
    ]);
  });

  it.each([
    ['http://127.0.0.1:9000', 'http://127.0.0.1:9000'],
    ['http://127.0.0.1:9000/', 'http://127.0.0.1:9000'],
    ['', 'http://127.0.0.1:7888'],
    [undefined, 'http://127.0.0.1:7888'],
    [42, 'http://127.0.0.1:7888'],
  ])('the base address for %j is %s', async (configured, expected) => {
    const { chooseApiBaseUrl } = await apiBaseUrl();
    expect(chooseApiBaseUrl(configured)).toBe(expected);
  });

  it('resolves the base address once per page', async () => {
    const { apiBaseUrlQuery } = await queries();
    const client = new QueryClient();
    fetchMock.mockResolvedValue(answer(200, { pelorin_api_url: 'http://d:4/' }));
    expect(await client.query(apiBaseUrlQuery)).toBe('http://d:4');
    vi.advanceTimersByTime(60_000);
    expect(await client.query(apiBaseUrlQuery)).toBe('http://d:4');
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(console.info).toHaveBeenCalledWith('[PelorinConfig] API URL resolved:', {
      runtime: 'http://d:4/',
      fallback: '',
      final: 'http://d:4',
      isDesktop: false,
    });
  });
});
