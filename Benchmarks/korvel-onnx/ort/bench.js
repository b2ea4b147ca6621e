// ONNX Runtime reference timing: the three graphs evaluated offline over N frames (S = N) on one
// thread; prints the amortized time per frame. Used only by Benchmarks/korvel-onnx/run.sh.
//   node bench.js <dir with enc.onnx, erb_dec.onnx, df_dec.onnx> [frames] [repeats]
const ort = require('onnxruntime-node');
const path = require('path');

function random(n, seed) {
  const a = new Float32Array(n);
  let s = seed >>> 0;
  for (let i = 0; i < n; i++) {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    a[i] = (s >>> 8) / 16777216 - 0.5;
  }
  return a;
}

function feedsFor(session, frames, known) {
  const feeds = {};
  for (const name of session.inputNames) {
    if (known[name]) { feeds[name] = known[name]; continue; }
    throw new Error('no value for input ' + name);
  }
  return feeds;
}

async function main() {
  const dir = process.argv[2];
  const frames = Number(process.argv[3] || 1000);
  const repeats = Number(process.argv[4] || 5);
  const opts = { intraOpNumThreads: 1, interOpNumThreads: 1, executionMode: 'sequential', graphOptimizationLevel: 'all' };
  const enc = await ort.InferenceSession.create(path.join(dir, 'enc.onnx'), opts);
  const erb = await ort.InferenceSession.create(path.join(dir, 'erb_dec.onnx'), opts);
  const df = await ort.InferenceSession.create(path.join(dir, 'df_dec.onnx'), opts);
  const nbErb = Number(process.env.NB_ERB || 32), nbDf = Number(process.env.NB_DF || 96);
  const encIn = {
    feat_erb: new ort.Tensor('float32', random(frames * nbErb, 1), [1, 1, frames, nbErb]),
    feat_spec: new ort.Tensor('float32', random(frames * 2 * nbDf, 2), [1, 2, frames, nbDf]),
  };
  let best = Infinity;
  for (let r = 0; r < repeats; r++) {
    const t0 = process.hrtime.bigint();
    const e = await enc.run(encIn);
    await erb.run(feedsFor(erb, frames, e));
    await df.run(feedsFor(df, frames, e));
    const t1 = process.hrtime.bigint();
    best = Math.min(best, Number(t1 - t0) / 1e3);
  }
  console.log(JSON.stringify({ frames, total_us: best, per_frame_us: best / frames }));
}

main().catch((e) => { console.error(e); process.exit(1); });
