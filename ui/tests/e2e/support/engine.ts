import { fileURLToPath } from 'node:url';
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { ListMessagesResponse, QueuedMessage, StatsResponse } from '../../../src/shared/engine-types';
import { freePort, waitFor } from './ports';

const executable = process.env.PELORIN_EXECUTABLE ?? fileURLToPath(new URL('../../../../build/engine/pelorin', import.meta.url));

export interface EngineOptions {
  sinkUrl: string;
  maxAttempts?: number;
  inbox?: boolean;
  tcpHost?: string;
}

/** The real `pelorin` on free loopback ports, with its own HOME, folders and config.yaml. */
export class Engine {
  readonly apiUrl: string;
  readonly inbox: string | null;
  private process: ChildProcess | null = null;

  private constructor(
    readonly dir: string,
    readonly tcpPort: number,
    readonly apiPort: number,
    inbox: string | null,
  ) {
    this.apiUrl = `http://127.0.0.1:${apiPort}`;
    this.inbox = inbox;
  }

  /**
   * A port found free can be taken by another program's connection before the engine binds it;
   * the engine then refuses to start, and a new pair of ports is tried.
   */
  static async start(options: EngineOptions): Promise<Engine> {
    for (let attempt = 1; ; attempt++) {
      try {
        return await Engine.startOnce(options);
      } catch (error) {
        if (attempt === 3 || !String(error).includes('is already in use')) throw error;
      }
    }
  }

  private static async startOnce(options: EngineOptions): Promise<Engine> {
    const dir = mkdtempSync(join(tmpdir(), 'pelorin-ui-'));
    const [tcpPort, apiPort] = [await freePort(), await freePort()];
    const inbox = options.inbox ? join(dir, 'inbox') : null;
    if (inbox) mkdirSync(inbox);
    const lines = [
      'tcp:',
      `  host: "${options.tcpHost ?? '0.0.0.0'}"`,
      `  port: ${tcpPort}`,
      '  enabled: true',
      'api:',
      '  host: "127.0.0.1"',
      `  port: ${apiPort}`,
      '  enabled: true',
      'workers:',
      '  count: 2',
      `  max_attempts: ${options.maxAttempts ?? 10}`,
      'sinks:',
      '  - type: webhook',
      `    url: "${options.sinkUrl}"`,
      '    timeout: 5',
      'redb:',
      `  data_dir: "${join(dir, 'queue')}"`,
    ];
    if (inbox) lines.push('watcher:', '  enabled: true', `  directory: "${inbox}"`);
    const configFile = join(dir, 'config.yaml');
    writeFileSync(configFile, lines.join('\n') + '\n');

    const engine = new Engine(dir, tcpPort, apiPort, inbox);
    const home = join(dir, 'home');
    mkdirSync(home);
    const log = join(dir, 'engine.log');
    writeFileSync(log, '');
    const child = spawn(executable, ['--config', configFile], {
      env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local/share') },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const append = (data: Buffer) => writeFileSync(log, data, { flag: 'a' });
    child.stdout?.on('data', append);
    child.stderr?.on('data', append);
    engine.process = child;
    try {
      await waitFor('the engine to answer /livez', async () => {
        if (child.exitCode !== null) throw new Error(`pelorin exited with ${child.exitCode}:\n${readFileSync(log, 'utf8')}`);
        try {
          return (await fetch(`${engine.apiUrl}/livez`)).ok;
        } catch {
          return false;
        }
      });
    } catch (error) {
      await engine.stop();
      throw error;
    }
    return engine;
  }

  async stop(): Promise<void> {
    const child = this.process;
    this.process = null;
    if (child && child.exitCode === null) {
      const exited = new Promise((done) => child.once('exit', done));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 30_000);
      await exited;
      clearTimeout(timer);
    }
    rmSync(this.dir, { recursive: true, force: true });
  }

  async request<T>(method: string, path: string): Promise<T> {
    const response = await fetch(this.apiUrl + path, { method });
    if (!response.ok) throw new Error(`${method} ${path}: ${response.status}`);
    return (await response.json()) as T;
  }

  messages(): Promise<QueuedMessage[]> {
    return this.request<ListMessagesResponse>('GET', '/api/messages?limit=1000').then((r) => r.messages ?? []);
  }

  stats(): Promise<StatsResponse> {
    return this.request('GET', '/api/stats');
  }

  clear(): Promise<unknown> {
    return this.request('POST', '/api/messages/clear');
  }

  /** Waits until the queue holds `count` records that all satisfy `accept`. */
  waitForRecords(count: number, accept: (m: QueuedMessage) => boolean, what: string): Promise<QueuedMessage[]> {
    return waitFor(what, async () => {
      const records = await this.messages();
      return records.length === count && records.every(accept) ? records : undefined;
    });
  }
}
