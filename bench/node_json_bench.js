// Node's own JSON speed on the byte-array text that pages send and receive (a full 262,144-byte
// chunk), as the yardstick for the native codec in bytes_codec_bench.cpp, which runs this script
// when `node` is on the PATH. Standalone: node bench/node_json_bench.js [runs]
'use strict';

const COUNT = 262144;
const runs = Number(process.argv[2] || 60);

// Same distribution as the native benchmark: uniform random bytes from a fixed seed.
let seed = 12345;
const bytes = new Array(COUNT);
for (let i = 0; i < COUNT; i++) {
  seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
  bytes[i] = (seed >>> 16) & 0xff;
}
const text = JSON.stringify(bytes);

function median(fn) {
  const times = [];
  let sink = 0;
  for (let i = 0; i < runs; i++) {
    const start = process.hrtime.bigint();
    const out = fn();
    const end = process.hrtime.bigint();
    sink += out.length;
    times.push(Number(end - start) / 1e9);
  }
  times.sort((a, b) => a - b);
  if (sink === 0) throw new Error('unreachable');
  return times[Math.floor(times.length / 2)];
}

// Warm up the JIT before measuring.
for (let i = 0; i < 20; i++) {
  JSON.parse(text);
  JSON.stringify(bytes);
}
const parse = median(() => JSON.parse(text));
const stringify = median(() => JSON.stringify(bytes));
const mb = text.length / 1e6;
console.log(`node ${process.version}: ${COUNT} bytes as ${text.length} characters of JSON, median of ${runs} runs`);
console.log(`node JSON.parse      ${(mb / parse).toFixed(1)} MB/s (${(parse * 1e3).toFixed(3)} ms)`);
console.log(`node JSON.stringify  ${(mb / stringify).toFixed(1)} MB/s (${(stringify * 1e3).toFixed(3)} ms)`);
