// Node's built-in Base64 (Buffer) on the inputs that bench/run.lua --data DIR
// wrote: node --expose-gc bench/compare.js DIR [RUNS]. Node has no
// quoted-printable codec of its own.
//
// Same cases as run.lua's one-call columns (1 MiB and 16 MiB of input),
// fastest of RUNS (default 5) by process CPU time, MB/s of input, and
// distinct inputs as there: the 1 MiB case takes 16 distinct slices of the
// data, each run of the 16 MiB case a distinct rotation of it, all made
// before the clock starts.
// Encoding gives a JS string and decoding takes one, as a script that writes
// or reads mail text would use them:
//   b64             random bytes to one line of Base64
//   unb64           their Base64 in 76-column CRLF lines (base64.txt), which
//                   Buffer decodes by skipping the line breaks
//   unb64-unbroken  the same Base64 with the line breaks taken out
// Rows go to bench/out/node.csv.
'use strict';
const fs = require('fs');
const path = require('path');

const [datadir, runsArg] = process.argv.slice(2);
if (!datadir) {
  console.error('usage: node compare.js DATADIR [RUNS]');
  process.exit(2);
}
const runs = Number(runsArg) || 5;
const MiB = 1024 * 1024;

const binary = fs.readFileSync(path.join(datadir, 'binary.bin'));
const mail = fs.readFileSync(path.join(datadir, 'base64.txt'));
const unbroken = Buffer.from(mail.filter((c) => c !== 13 && c !== 10));
const large = binary.length;
const small = Math.floor(large / 16);

// A codec that does not give the data back is not worth timing.
for (const text of [mail, unbroken]) {
  if (!Buffer.from(text.toString('latin1'), 'base64').equals(binary)) throw new Error('base64 round trip failed');
}

function cpu() {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1e6;
}

// The piece of `data` from `from` on, `size` bytes long; text is cut after
// a line end when it has them, so a decoder gets whole lines, as run.lua cuts.
function cut(data, from, size, lines) {
  let end = Math.min(from + size, data.length);
  if (lines && end < data.length) {
    const nl = data.lastIndexOf(10, end - 1);
    if (nl >= from) end = nl + 1;
  }
  return data.subarray(from, end);
}

// Run r's data: rotated to a distinct start (a line start for text).
function rotated(data, r, lines) {
  let at = Math.floor((r * data.length) / (runs + 1));
  if (at === 0) return data;
  if (lines) {
    const nl = data.indexOf(10, at);
    if (nl >= 0) at = nl + 1;
  }
  return Buffer.concat([data.subarray(at), data.subarray(0, at)]);
}

// Inputs of run r: `count` distinct pieces of `size` bytes, as the codec takes them.
function inputs(data, r, size, count, lines, asText) {
  const d = rotated(data, r, lines);
  const t = [];
  let from = 0;
  for (let k = 0; k < count; k++) {
    const piece = cut(d, from, size, lines);
    from += piece.length;
    // A flat one-byte string (toString makes one), or a Buffer of its own.
    t.push(asText ? piece.toString('latin1') : Buffer.from(piece));
  }
  return t;
}

let sink = 0;
function best(fn, data, size, count, lines, asText) {
  let fastest = Infinity;
  let bytes = 0;
  for (let r = 0; r < runs; r++) {
    const ins = inputs(data, r, size, count, lines, asText);
    bytes = ins.reduce((n, s) => n + s.length, 0);
    if (global.gc) global.gc();
    const t0 = cpu();
    for (let i = 0; i < ins.length; i++) sink += fn(ins[i]).length;
    fastest = Math.min(fastest, cpu() - t0);
  }
  return [fastest, bytes];
}

const host = 'node' + process.versions.node.split('.')[0];
const ops = [
  ['b64', binary, false, false, (b) => b.toString('base64')],
  ['unb64', mail, true, true, (s) => Buffer.from(s, 'base64')], // skips the CRLFs
  ['unb64-unbroken', unbroken, false, true, (s) => Buffer.from(s, 'base64')],
];

const outdir = path.join(__dirname, 'out');
fs.mkdirSync(outdir, { recursive: true });
const rows = ['host,filter,case,bytes,chunk,runs,best_seconds,mbps'];
console.log(`${host}, fastest of ${runs}, MB/s of input`);
for (const [name, data, lines, asText, fn] of ops) {
  const line = [];
  for (const [c, size, count] of [[`call ${small / MiB} MiB`, small, large / small], [`call ${large / MiB} MiB`, large, 1]]) {
    const [t, bytes] = best(fn, data, size, count, lines, asText);
    const mbps = t > 0 ? bytes / t / 1e6 : 0;
    rows.push(`${host},${name},${c},${bytes},0,${runs},${t.toFixed(6)},${mbps.toFixed(1)}`);
    line.push(`${c} ${mbps.toFixed(1).padStart(9)}`);
  }
  console.log(name.padEnd(16) + line.join('   '));
}
fs.writeFileSync(path.join(outdir, 'node.csv'), rows.join('\n') + '\n');
