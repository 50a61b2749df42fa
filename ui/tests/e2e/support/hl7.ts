import { connect } from 'node:net';

let counter = 0;

/** An ADT^A01 message, segments joined by carriage returns. */
export function adtMessage(patient = 'DOE^JOHN'): string {
  counter += 1;
  return [
    `MSH|^~\\&|SEND|FAC|RECV|RFAC|20250101120000||ADT^A01|ADT${counter}|P|2.5`,
    `PID|1||${10000 + counter}^^^HOSP^MR||${patient}`,
  ].join('\r');
}

/** An ORU^R01 message of four segments with a coded OBR-4 and OBX-3/OBX-5. */
export function oruMessage(): string {
  counter += 1;
  return [
    `MSH|^~\\&|LAB|FAC|EHR|FAC|20250101120000||ORU^R01|ORU${counter}|P|2.5`,
    'PID|1||12345^^^HOSP^MR||DOE^JANE',
    'OBR|1|||CBC^Blood count^L',
    'OBX|1|NM|1554-5^Glucose^LN||55^High^L',
  ].join('\r');
}

/** Sends one message over MLLP and resolves with the acknowledgement's text. */
export function sendMllp(port: number, text: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1');
    const chunks: Buffer[] = [];
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error('no acknowledgement within 10 s'));
    }, 10_000);
    socket.on('connect', () => socket.write(Buffer.concat([Buffer.from([0x0b]), Buffer.from(text, 'utf8'), Buffer.from([0x1c, 0x0d])])));
    socket.on('data', (data) => {
      chunks.push(data);
      const all = Buffer.concat(chunks);
      if (all.length >= 2 && all[all.length - 2] === 0x1c && all[all.length - 1] === 0x0d) {
        clearTimeout(timer);
        socket.end();
        resolve(all.subarray(1, all.length - 2).toString('utf8'));
      }
    });
    socket.on('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
  });
}
