// The run pane's machine, in a worker of its own so that a program that
// never halts cannot hang the page. It runs in slices of about SLICE_MS and
// looks at its messages between them, so that Stop is heard; the page
// ends the worker outright if it ever stops answering.
//
// Messages in: init {wasm}, load {object, input, name, limit}, run,
// step {count}, stop. Out: ready, loaded {ok, error},
// state {stop, state, out, err, done, rate}.
/* global createQvCore */
import { STOP, makeCore } from "./core.js";

const SLICE_MS = 40;
let core = null;
let running = false, stopAsked = false;
// Each load makes a new machine; a run goes on while it was asked for the
// latest one, so that a load during a run ends that run without a word.
let loads = 0, runFor = -1;

// Zero-delay yields (timers are clamped to 4 ms when nested).
const channel = new MessageChannel();
let resume = null;
channel.port1.onmessage = () => resume && resume();
const yieldNow = () => new Promise((r) => {
  resume = r;
  channel.port2.postMessage(0);
});

function report(r, done, rate) {
  postMessage({ type: "state", stop: r.stop, state: r.state, out: r.out, err: r.err, done, rate },
    [r.out.buffer, r.err.buffer]);
}

async function run() {
  running = true;
  let load = -1, steps = 0, started = 0, first = 0;
  while (runFor === loads) {
    if (load !== loads) {
      load = loads;
      steps = 100000;
      started = performance.now();
      first = -1;
    }
    const t0 = performance.now();
    const r = core.simRun(steps);
    const spent = performance.now() - t0;
    if (first < 0) first = r.state.instructions - Math.min(steps, r.state.instructions);
    // Instructions a second of this run, for the benchmark.
    const rate = (r.state.instructions - first) / Math.max(performance.now() - started, 1e-3) * 1000;
    const done = r.stop !== STOP.none || stopAsked;
    report(r, done, rate);
    if (done) {
      runFor = -1;
      break;
    }
    // Slices of about SLICE_MS, whatever the machine's speed.
    steps = Math.max(1000, Math.min(steps * 4, Math.round(steps * SLICE_MS / Math.max(spent, 0.1))));
    await yieldNow();
  }
  running = false;
}

// Messages that come before the module is ready wait for it, in order.
let coreReady = null;
onmessage = async (e) => {
  const m = e.data;
  if (m.cmd === "init") {
    coreReady = createQvCore({ wasmBinary: m.wasm, print() {}, printErr() {} });
    core = makeCore(await coreReady);
    postMessage({ type: "ready" });
    return;
  }
  await coreReady;
  if (m.cmd === "load") {
    loads++;
    stopAsked = false;
    postMessage({ type: "loaded", ...core.simLoad(m.object, m.input, m.name, m.limit) });
  } else if (m.cmd === "run") {
    stopAsked = false;
    runFor = loads;
    if (!running) run();
  } else if (m.cmd === "step") {
    if (!running) report(core.simRun(m.count || 1), true, 0);
  } else if (m.cmd === "stop") {
    stopAsked = true;
  }
};
