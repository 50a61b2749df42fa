import { fileURLToPath } from 'node:url';
import { createReadStream, existsSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize, resolve } from 'node:path';

const dist = resolve(fileURLToPath(new URL('../../../dist', import.meta.url)));

const types: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.png': 'image/png',
  '.ico': 'image/vnd.microsoft.icon',
};

/**
 * Serves the built files on a free loopback port as the desktop's file table does: any path
 * without a file gets the entry page. "/config.json" can be replaced for a test.
 */
export class StaticServer {
  configJson: string | null = null;
  readonly requests: string[] = [];
  // Kept from the start: a page's late request may still ask for it after close().
  private constructor(
    private readonly server: Server,
    readonly url: string,
  ) {}

  static async start(): Promise<StaticServer> {
    if (!existsSync(join(dist, 'index.html'))) throw new Error(`no built interface in ${dist}: run "npm run build" first`);
    const server = createServer();
    await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
    const site = new StaticServer(server, `http://127.0.0.1:${(server.address() as AddressInfo).port}`);
    server.on('request', (request, response) => {
      const path = decodeURIComponent(new URL(request.url ?? '/', 'http://x').pathname);
      site.requests.push(path);
      if (path === '/config.json' && site.configJson !== null) {
        response.writeHead(200, { 'Content-Type': 'application/json' });
        response.end(site.configJson);
        return;
      }
      let file = normalize(join(dist, path));
      if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) file = join(dist, 'index.html');
      response.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
      createReadStream(file).pipe(response);
    });
    return site;
  }

  /** Points the page at an engine's REST address. */
  useApi(apiUrl: string): void {
    this.configJson = JSON.stringify({ pelorin_api_url: apiUrl });
  }

  close(): Promise<void> {
    this.server.closeAllConnections();
    return new Promise((done) => this.server.close(() => done()));
  }
}
