// Node doing the migration's chunk work, as the yardstick for bench/migration_bench.cpp (which runs
// this script when `node` is on the PATH):
//   append:    per chunk of 262,144 bytes, JSON.parse of the append's arguments as the source page
//              sends them, Buffer of the bytes, crypto SHA-256 compared with the page's digest,
//              appendFile to one open file and fsync;
//   stringify: JSON.stringify of each chunk's array of numbers (the read answer's text).
// The bytes come from the same generator as the native benchmark: 16 different chunks in turn.
// Standalone: node bench/node_migration_bench.js <folder> [MiB=1024] [stringify]
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const CHUNK = 262144;
const PATTERNS = 16;
const folder = process.argv[2];
const mib = Number(process.argv[3] || 1024);
const withStringify = process.argv[4] === 'stringify';
if (!folder) throw new Error('usage: node_migration_bench.js <folder> [MiB] [stringify]');
const chunks = Math.floor((mib * 1024 * 1024) / CHUNK);

let seed = 12345;
const arrays = [];
const digests = [];
for (let p = 0; p < PATTERNS; p++) {
  const bytes = new Array(CHUNK);
  for (let i = 0; i < CHUNK; i++) {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    bytes[i] = (seed >>> 16) & 0xff;
  }
  arrays.push(bytes);
  digests.push(crypto.createHash('sha256').update(Buffer.from(bytes)).digest('hex'));
}
const texts = arrays.map((bytes) => JSON.stringify(bytes));
const runId = '0123456789abcdef0123456789abcdef';
const args = (i) =>
  `{"runId":"${runId}","fileId":0,"offset":${i * CHUNK},"bytes":${texts[i % PATTERNS]},"sha256":"${digests[i % PATTERNS]}"}`;

const file = path.join(folder, 'node-blob-0.bin');
const fd = fs.openSync(file, 'a');
let start = process.hrtime.bigint();
for (let i = 0; i < chunks; i++) {
  const parsed = JSON.parse(args(i));
  const bytes = Buffer.from(parsed.bytes);
  if (crypto.createHash('sha256').update(bytes).digest('hex') !== parsed.sha256) throw new Error('digest');
  fs.appendFileSync(fd, bytes);
  fs.fsyncSync(fd);
}
const appendSeconds = Number(process.hrtime.bigint() - start) / 1e9;
fs.closeSync(fd);
fs.unlinkSync(file);
console.log(`node ${process.version}: ${chunks} chunks of ${CHUNK} bytes`);
console.log(`append_seconds ${appendSeconds.toFixed(4)}`);

if (withStringify) {
  for (let i = 0; i < 20; i++) JSON.stringify(arrays[i % PATTERNS]);
  let length = 0;
  start = process.hrtime.bigint();
  for (let i = 0; i < chunks; i++) length += JSON.stringify(arrays[i % PATTERNS]).length;
  const stringifySeconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (length === 0) throw new Error('unreachable');
  console.log(`stringify_seconds ${stringifySeconds.toFixed(4)}`);
}
