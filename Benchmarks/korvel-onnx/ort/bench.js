// ONNX Runtime reference timing on one thread, used only by Benchmarks/korvel-onnx/run.sh.
// Offline: the three graphs evaluated over N frames (S = N); prints the amortized time per frame.
//   node bench.js <dir with enc.onnx, erb_dec.onnx, df_dec.onnx> [frames] [repeats]
// Streaming: one call per graph and frame on the graphs from stateful.py, each call a window of
// the newest two frames (the fewest the exported graphs accept) with the recurrent states the
// previous call left after its first frame; prints the median and mean time per frame.
//   node bench.js --streaming <dir with the stateful graphs> [frames]
const ort = require('onnxruntime-node');
const fs = require('fs');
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

const WINDOW = 2;

// The state after a window's first frame, from a GRU's full output [S, 1, B, H].
function firstState(y) {
  const h = y.dims[3], b = y.dims[2];
  return new ort.Tensor('float32', y.data.slice(0, b * h), [1, b, h]);
}

async function streaming(dir, frames) {
  const opts = { intraOpNumThreads: 1, interOpNumThreads: 1, executionMode: 'sequential', graphOptimizationLevel: 'all' };
  const stateSizes = JSON.parse(fs.readFileSync(path.join(dir, 'states.json'), 'utf8'));
  const graphs = {};
  for (const g of ['enc', 'erb_dec', 'df_dec']) {
    const states = {};
    for (const [name, s] of Object.entries(stateSizes[g])) states[name] = new ort.Tensor('float32', new Float32Array(s.size), [1, 1, s.size]);
    graphs[g] = { session: await ort.InferenceSession.create(path.join(dir, g + '.onnx'), opts), states };
  }
  const run = async (g, feeds) => {
    const { session, states } = graphs[g];
    Object.assign(feeds, states);
    const out = await session.run(feeds);
    for (const name of Object.keys(states)) states[name] = firstState(out[stateSizes[g][name].y]);
    return out;
  };
  const nbErb = Number(process.env.NB_ERB || 32), nbDf = Number(process.env.NB_DF || 96);
  const times = [];
  for (let n = 0; n < frames; n++) {
    const feats = {
      feat_erb: new ort.Tensor('float32', random(WINDOW * nbErb, 2 * n + 1), [1, 1, WINDOW, nbErb]),
      feat_spec: new ort.Tensor('float32', random(WINDOW * 2 * nbDf, 2 * n + 2), [1, 2, WINDOW, nbDf]),
    };
    const t0 = process.hrtime.bigint();
    const e = await run('enc', feats);
    await run('erb_dec', { emb: e.emb, e3: e.e3, e2: e.e2, e1: e.e1, e0: e.e0 });
    await run('df_dec', { emb: e.emb, c0: e.c0 });
    times.push(Number(process.hrtime.bigint() - t0) / 1e3);
  }
  const sorted = [...times].sort((a, b) => a - b);
  const mean = times.reduce((a, b) => a + b, 0) / times.length;
  console.log(JSON.stringify({ frames, window: WINDOW, median_us: sorted[Math.floor(sorted.length / 2)], mean_us: mean }));
}

async function main() {
  if (process.argv[2] === '--streaming') return streaming(process.argv[3], Number(process.argv[4] || 1000));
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
