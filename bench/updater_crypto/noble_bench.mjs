// The peer's ML-DSA-65 verification, timed the same way as
// updater_crypto_bench: the same key (seed 00..1f), messages of 3 bytes and
// 2 MiB. Prints one "name value unit" line per figure.
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';

const seed = Uint8Array.from({ length: 32 }, (_, i) => i);
const { publicKey, secretKey } = ml_dsa65.keygen(seed);
const small = new TextEncoder().encode('abc');
const large = new Uint8Array(2 << 20);
for (let i = 0; i < large.length; i++) large[i] = (i * 31 + 7) & 0xff;

// The argument order changed between releases: (msg, secretKey) and
// (sig, msg, publicKey) now, (secretKey, msg) and (publicKey, msg, sig) before.
let sign = (msg) => ml_dsa65.sign(msg, secretKey);
let verify = (sig, msg) => ml_dsa65.verify(sig, msg, publicKey);
let sigSmall;
try {
  sigSmall = sign(small);
  if (!verify(sigSmall, small)) throw new Error('order');
} catch {
  sign = (msg) => ml_dsa65.sign(secretKey, msg);
  verify = (sig, msg) => ml_dsa65.verify(publicKey, msg, sig);
  sigSmall = sign(small);
}
if (!verify(sigSmall, small)) throw new Error('self-check failed');
const sigLarge = sign(large);
if (!verify(sigLarge, large)) throw new Error('self-check failed');

// Best of five rounds of at least roundSeconds each, as in the C++ benchmark.
function perOpUs(f, roundSeconds = 0.2) {
  f();
  let best = Infinity;
  for (let round = 0; round < 5; round++) {
    let iters = 0;
    const start = process.hrtime.bigint();
    let elapsed = 0;
    do {
      for (let i = 0; i < 2; i++) f();
      iters += 2;
      elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    } while (elapsed < roundSeconds);
    best = Math.min(best, (elapsed * 1e6) / iters);
  }
  return best;
}
const report = (name, v, unit) => console.log(`${name.padEnd(40)} ${v.toFixed(2).padStart(12)} ${unit}`);

report('noble.ml_dsa65.verify (3 B message)', perOpUs(() => verify(sigSmall, small)), 'us');
report('noble.ml_dsa65.verify (2 MiB message)', perOpUs(() => verify(sigLarge, large), 0.5), 'us');
report('noble.ml_dsa65.keygen (from seed)', perOpUs(() => ml_dsa65.keygen(seed)), 'us');
report('noble.ml_dsa65.sign (3 B message)', perOpUs(() => sign(small)), 'us');
