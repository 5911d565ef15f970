// Node's built-in Base64 (Buffer) on the inputs that bench/run.lua --data DIR
// wrote: node bench/compare.js DIR [RUNS]. Node has no quoted-printable
// codec of its own.
//
// Same cases as run.lua's one-call columns (1 MiB repeated 16 times, 16 MiB
// once), fastest of RUNS (default 5) by process CPU time, MB/s of input.
// Encoding gives a JS string and decoding takes one, as a script that
// writes or reads mail text would use them. Rows go to bench/out/node.csv.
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
const b64Mail = fs.readFileSync(path.join(datadir, 'base64.txt'), 'latin1');
const large = binary.length;
const small = Math.floor(large / 16);

// A codec that does not give the data back is not worth timing.
if (!Buffer.from(b64Mail, 'base64').equals(binary)) throw new Error('base64 round trip failed');

function cpu() {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1e6;
}

function best(fn, data, reps) {
  let fastest = Infinity;
  for (let r = 0; r < runs; r++) {
    if (global.gc) global.gc();
    const t0 = cpu();
    for (let i = 0; i < reps; i++) fn(data);
    fastest = Math.min(fastest, cpu() - t0);
  }
  return fastest;
}

const host = 'node' + process.versions.node.split('.')[0];
const ops = [
  ['b64', binary, (b) => b.toString('base64')],
  ['unb64', b64Mail, (s) => Buffer.from(s, 'base64')], // skips the CRLFs
];

const outdir = path.join(__dirname, 'out');
fs.mkdirSync(outdir, { recursive: true });
const rows = ['host,filter,case,bytes,chunk,runs,best_seconds,mbps'];
console.log(`${host}, fastest of ${runs}, MB/s of input`);
for (const [name, data, fn] of ops) {
  const line = [];
  for (const [c, size, reps] of [[`call ${small / MiB} MiB`, small, large / small], [`call ${large / MiB} MiB`, large, 1]]) {
    let cut = Math.floor((data.length * size) / large);
    // whole lines, as run.lua cuts
    if (name !== 'b64' && cut < data.length) cut = data.lastIndexOf('\n', cut - 1) + 1 || cut;
    const piece = data.slice(0, cut);
    const t = best(fn, piece, reps);
    const mbps = t > 0 ? (piece.length * reps) / t / 1e6 : 0;
    rows.push(`${host},${name},${c},${piece.length * reps},0,${runs},${t.toFixed(6)},${mbps.toFixed(1)}`);
    line.push(`${c} ${mbps.toFixed(1).padStart(9)}`);
  }
  console.log(name.padEnd(10) + line.join('   '));
}
fs.writeFileSync(path.join(outdir, 'node.csv'), rows.join('\n') + '\n');
