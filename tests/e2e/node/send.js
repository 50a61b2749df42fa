// Sends HL7 messages to an MLLP listener with node-hl7-client, one connection per message
// (the broker answers one message per connection and then closes it).
//
//   node send.js PORT FILE
//
// FILE holds a JSON array of message texts (segments separated by "\r"). For each message one
// JSON line is printed: {"index", "acked", "ack_code", "ack_control_id", "error"}.
'use strict';

const fs = require('fs');
const { Client, Message } = require('node-hl7-client');

const ACK_TIMEOUT_MS = 15000;

function sendOne(port, text) {
  return new Promise((resolve) => {
    const client = new Client({ host: '127.0.0.1', ipv4: true });
    let done = false;
    let connection;
    const finish = (result) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      Promise.resolve(connection && connection.close()).catch(() => {}).finally(() => resolve(result));
    };
    const timer = setTimeout(() => finish({ acked: false, error: 'no acknowledgement in time' }),
                             ACK_TIMEOUT_MS);
    connection = client.createConnection(
      { port, maxConnectionAttempts: 1, maxAttempts: 2, retryLow: 100, retryHigh: 200 },
      async (res) => {
        const ack = res.getMessage();
        finish({
          acked: true,
          ack_code: ack.get('MSA.1').toString(),
          ack_control_id: ack.get('MSA.2').toString(),
        });
      });
    connection.on('client.error', (err) => finish({ acked: false, error: String(err) }));
    // Sending before the socket is connected makes the client open a second connection of its
    // own, which would sit idle on the broker; so send once connected.
    connection.once('connect', () => {
      connection.sendMessage(new Message({ text })).catch(
          (err) => finish({ acked: false, error: String(err) }));
    });
  });
}

async function main() {
  const port = Number(process.argv[2]);
  const texts = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
  for (let index = 0; index < texts.length; ++index) {
    const result = await sendOne(port, texts[index]);
    process.stdout.write(JSON.stringify({ index, ...result }) + '\n');
  }
}

main().catch((err) => {
  process.stderr.write(String(err && err.stack || err) + '\n');
  process.exit(1);
});
