import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';

/** A webhook receiver on a free loopback port that accepts or refuses deliveries on demand. */
export class Webhook {
  status = 200;
  deliveries = 0;
  private constructor(private readonly server: Server) {}

  static async start(): Promise<Webhook> {
    const server = createServer();
    const hook = new Webhook(server);
    server.on('request', (request, response) => {
      request.resume();
      request.on('end', () => {
        hook.deliveries += 1;
        response.writeHead(hook.status, { 'Content-Type': 'text/plain' });
        response.end(hook.status < 300 ? 'ok' : 'refused by test');
      });
    });
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
    return hook;
  }

  get url(): string {
    return `http://127.0.0.1:${(this.server.address() as AddressInfo).port}/hook`;
  }

  close(): Promise<void> {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}
