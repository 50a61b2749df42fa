// Draws the application icon (a white pulse line on a blue rounded square) and writes
// public/favicon-32x32.png, public/favicon-512x512.png and public/favicon.ico (32, 16, 24, 48,
// 64 and 256 pixels, PNG-compressed). Plain Node: run `npm run icons` after changing the drawing.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

function png(size, rgba) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // RGBA
  const rows = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    rows[y * (size * 4 + 1)] = 0; // no filter
    rgba.copy(rows, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// The drawing, in a unit square.
const pulse = [
  [0.16, 0.54], [0.36, 0.54], [0.43, 0.36], [0.52, 0.72], [0.6, 0.28], [0.67, 0.54], [0.84, 0.54],
];
const stroke = 0.055;

function insideRoundedSquare(x, y) {
  const margin = 0.04, radius = 0.22;
  const qx = Math.abs(x - 0.5) - (0.5 - margin - radius);
  const qy = Math.abs(y - 0.5) - (0.5 - margin - radius);
  const outside = Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - radius;
  return outside <= 0;
}

function distanceToPulse(x, y) {
  let best = Infinity;
  for (let i = 0; i + 1 < pulse.length; i++) {
    const [ax, ay] = pulse[i], [bx, by] = pulse[i + 1];
    const dx = bx - ax, dy = by - ay;
    const t = Math.max(0, Math.min(1, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)));
    best = Math.min(best, Math.hypot(x - ax - t * dx, y - ay - t * dy));
  }
  return best;
}

function draw(size) {
  const samples = size >= 128 ? 3 : 4;
  const rgba = Buffer.alloc(size * size * 4);
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < samples; sy++) {
        for (let sx = 0; sx < samples; sx++) {
          const x = (px + (sx + 0.5) / samples) / size;
          const y = (py + (sy + 0.5) / samples) / size;
          if (!insideRoundedSquare(x, y)) continue;
          if (distanceToPulse(x, y) <= stroke / 2) {
            r += 255; g += 255; b += 255;
          } else {
            // A vertical gradient from sky blue to a deep blue.
            r += 14 + (29 - 14) * y; g += 165 + (78 - 165) * y; b += 233 + (216 - 233) * y;
          }
          a += 255;
        }
      }
      const n = samples * samples, i = (py * size + px) * 4;
      const coverage = a / n;
      if (coverage > 0) {
        rgba[i] = Math.round((r / n) * (255 / coverage));
        rgba[i + 1] = Math.round((g / n) * (255 / coverage));
        rgba[i + 2] = Math.round((b / n) * (255 / coverage));
      }
      rgba[i + 3] = Math.round(coverage);
    }
  }
  return png(size, rgba);
}

function ico(images) {
  const header = Buffer.alloc(6);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2); // icon
  header.writeUInt16LE(images.length, 4);
  let offset = 6 + 16 * images.length;
  const entries = images.map(({ size, data }) => {
    const entry = Buffer.alloc(16);
    entry[0] = size >= 256 ? 0 : size;
    entry[1] = size >= 256 ? 0 : size;
    entry.writeUInt16LE(1, 4); // colour planes
    entry.writeUInt16LE(32, 6); // bits per pixel
    entry.writeUInt32LE(data.length, 8);
    entry.writeUInt32LE(offset, 12);
    offset += data.length;
    return entry;
  });
  return Buffer.concat([header, ...entries, ...images.map((image) => image.data)]);
}

const out = new URL('../public/', import.meta.url);
writeFileSync(new URL('favicon-32x32.png', out), draw(32));
writeFileSync(new URL('favicon-512x512.png', out), draw(512));
writeFileSync(new URL('favicon.ico', out), ico([32, 16, 24, 48, 64, 256].map((size) => ({ size, data: draw(size) }))));
console.log('make-icons: wrote favicon-32x32.png, favicon-512x512.png and favicon.ico');
