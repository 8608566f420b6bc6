// Draws the product's word mark (a rounded dark tile with a white "M" over a sound wave) as a
// 128 x 128 8-bit RGBA PNG. Usage: node scripts/make-icon.mjs public/icon.png
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";

const SIZE = 128;
const SS = 4; // samples per pixel side, for smooth edges

const tile = [0x3d, 0x35, 0x29];
const mark = [0xff, 0xff, 0xff];
const wave = [0xf5, 0xf0, 0xeb];

function insideRoundedSquare(x, y) {
  const r = 28;
  const cx = Math.min(Math.max(x, r), SIZE - r);
  const cy = Math.min(Math.max(y, r), SIZE - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
}

function distToSegment(px, py, ax, ay, bx, by) {
  const dx = bx - ax;
  const dy = by - ay;
  const t = Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// The "M": four strokes with round caps.
const strokes = [
  [34, 88, 34, 38],
  [34, 38, 64, 70],
  [64, 70, 94, 38],
  [94, 38, 94, 88],
];

function insideM(x, y) {
  return strokes.some(([ax, ay, bx, by]) => distToSegment(x, y, ax, ay, bx, by) <= 7);
}

// A short level-meter line under the letter.
const bars = [36, 48, 60, 72, 84, 96].map((bx, i) => ({ x: bx - 4, h: [4, 8, 5, 9, 6, 4][i] }));

function insideWave(x, y) {
  return bars.some((b) => x >= b.x && x <= b.x + 4 && Math.abs(y - 104) <= b.h / 2 + 1);
}

const raw = Buffer.alloc(SIZE * (SIZE * 4 + 1));
for (let y = 0; y < SIZE; y++) {
  const row = y * (SIZE * 4 + 1);
  raw[row] = 0; // filter: none
  for (let x = 0; x < SIZE; x++) {
    let r = 0, g = 0, b = 0, a = 0;
    for (let sy = 0; sy < SS; sy++) {
      for (let sx = 0; sx < SS; sx++) {
        const px = x + (sx + 0.5) / SS;
        const py = y + (sy + 0.5) / SS;
        if (!insideRoundedSquare(px, py)) continue;
        const c = insideM(px, py) ? mark : insideWave(px, py) ? wave : tile;
        r += c[0];
        g += c[1];
        b += c[2];
        a += 1;
      }
    }
    const o = row + 1 + x * 4;
    if (a > 0) {
      raw[o] = Math.round(r / a);
      raw[o + 1] = Math.round(g / a);
      raw[o + 2] = Math.round(b / a);
    }
    raw[o + 3] = Math.round((a * 255) / (SS * SS));
  }
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(SIZE, 0);
ihdr.writeUInt32BE(SIZE, 4);
ihdr[8] = 8; // bit depth
ihdr[9] = 6; // RGBA
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk("IHDR", ihdr),
  chunk("IDAT", deflateSync(raw, { level: 9 })),
  chunk("IEND", Buffer.alloc(0)),
]);

const out = process.argv[2];
if (!out) {
  console.error("usage: make-icon.mjs OUTPUT.png");
  process.exit(2);
}
writeFileSync(out, png);
