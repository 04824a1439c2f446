// The playground page: an editor whose text the WebAssembly core assembles
// on every change, with the messages in place and in a pane, the listing,
// qvdump's views of the object, downloads, a run pane whose machine lives
// in a worker, and the whole state in the URL fragment.
import { defaultKeymap, history, historyKeymap, insertNewline, insertTab } from "@codemirror/commands";
import { lintGutter, setDiagnostics } from "@codemirror/lint";
import { Compartment, EditorState, StateEffect, StateField } from "@codemirror/state";
import {
  Decoration, EditorView, drawSelection, highlightActiveLine, highlightActiveLineGutter, keymap,
  lineNumbers,
} from "@codemirror/view";

import { KIND, STOP, VIEW, makeCore } from "./core.js";
import { qvasmHighlighting, qvasmLanguage } from "./lang.js";
import { decodeState, encodeState } from "./share.js";

const $ = (id) => document.getElementById(id);
const EXAMPLES = JSON.parse($("qv-examples").textContent);
const PANES = ["messages", "listing", "memory", "disassembly", "symbols", "records", "run"];
const DUMP_VIEW = { memory: VIEW.memory, disassembly: VIEW.disassemble, symbols: VIEW.symbols, records: VIEW.records };
const DEFAULT_LIMIT = 100000000;

const page = {
  core: null,
  last: null,         // the latest assembly, with the text it was made from
  dirty: new Set(),   // panes to draw again when next shown
  pane: "messages",
  timing: { core: 0, total: 0 },
  ready: 0,           // performance.now() when the first assembly was shown
  savedHash: "",
};

// ------------------------------------------------------------ the editor

const languageConf = new Compartment();
const setRunLine = StateEffect.define();
const runLine = StateField.define({
  create: () => Decoration.none,
  update(deco, tr) {
    deco = deco.map(tr.changes);
    for (const e of tr.effects) {
      if (!e.is(setRunLine)) continue;
      const n = e.value;
      deco = n > 0 && n <= tr.state.doc.lines
        ? Decoration.set([Decoration.line({ class: "cm-qv-run-line" }).range(tr.state.doc.line(n).from)])
        : Decoration.none;
    }
    return deco;
  },
  provide: (f) => EditorView.decorations.from(f),
});

const view = new EditorView({
  parent: $("editor"),
  state: EditorState.create({
    doc: "",
    extensions: [
      lineNumbers(), highlightActiveLineGutter(), highlightActiveLine(), drawSelection(), history(),
      lintGutter(), runLine, languageConf.of(qvasmLanguage()), qvasmHighlighting,
      // Columns mean something here (a label starts in the first): a new
      // line starts empty, and Tab types a tab, a blank like any other.
      keymap.of([{ key: "Enter", run: insertNewline }, { key: "Tab", run: insertTab }, ...defaultKeymap,
        ...historyKeymap]),
      EditorView.updateListener.of((u) => {
        if (u.docChanged) scheduleAssembly();
        else if (u.selectionSet) markListingRows(true);
      }),
    ],
  }),
});

function setText(text) {
  view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } });
}

// The character offset in `text` of byte `b` of its UTF-8 form.
function charAt(text, b) {
  let bytes = 0, i = 0;
  while (i < text.length && bytes < b) {
    const c = text.codePointAt(i);
    bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    i += c >= 0x10000 ? 2 : 1;
  }
  return i;
}

// A place [line, start, end] in the assembled text as editor offsets; the
// whole line where the start is unknown.
function range(doc, [n, start, end]) {
  if (!(n >= 1 && n <= doc.lines)) return null;
  const line = doc.line(n);
  if (start < 0) return { from: line.from, to: line.to };
  const from = line.from + charAt(line.text, start);
  return { from, to: Math.max(from, line.from + charAt(line.text, end)) };
}

function goTo(place) {
  const r = place && range(view.state.doc, place);
  if (!r) return;
  view.dispatch({ selection: { anchor: r.from, head: r.to }, scrollIntoView: true });
  view.focus();
}

// ------------------------------------------------------------ options

function options() {
  const b = parseInt($("opt-b").value, 10);
  return {
    name: $("name").value.trim() || "prog.qvs",
    expand: $("opt-x").checked,
    buffer: b > 0 ? Math.min(b, 0x7fffffff) : 0,
  };
}

// The highlighting marks what the assembler's line buffer cuts off.
let languageLimit = 71;
function syncLanguage() {
  const limit = Math.max(options().buffer, 72) - 1;
  if (limit === languageLimit) return;
  languageLimit = limit;
  view.dispatch({ effects: languageConf.reconfigure(qvasmLanguage(limit)) });
}

for (const id of ["opt-x", "opt-b", "name"]) {
  $(id).addEventListener("input", () => {
    syncLanguage();
    scheduleAssembly();
  });
}

// ------------------------------------------------------------ assembly

// Right after the change that asked for it, in the same task, so that the
// frame that shows the keystroke shows its messages too; changes that come
// together are assembled once.
let assemblyPending = false;
function scheduleAssembly() {
  if (assemblyPending || !page.core) return;
  assemblyPending = true;
  queueMicrotask(() => {
    assemblyPending = false;
    assembleNow();
  });
}

function assembleNow() {
  const t0 = performance.now();
  const doc = view.state.doc;
  const opts = options();
  let a;
  try {
    a = page.core.assemble(doc.toString(), opts);
  } catch (e) {
    // The core starts every assembly afresh: the next change may succeed.
    $("status").textContent = "The assembler stopped: " + e;
    $("status").className = "bad";
    return;
  }
  a.doc = doc;
  a.options = opts;
  page.last = a;
  const t1 = performance.now();
  showDiagnostics(a);
  showStatus(a, t1 - t0);
  const t2 = performance.now();
  for (const p of PANES) page.dirty.add(p);
  drawPane(page.pane);
  runPane.sourceChanged();
  const t3 = performance.now();
  page.timing = { core: t1 - t0, messages: t2 - t1, pane: t3 - t2, total: t3 - t0, end: t3 };
  saveSoon();
}

const SEVERITY = ["warning", "error", "error", "error"];
const KIND_WORD = ["warning: ", "", "fatal error: ", ""];

function showDiagnostics(a) {
  const diagnostics = [];
  for (const m of a.messages) {
    const text = KIND_WORD[m.kind] + m.text.trim();
    const places = m.kind === KIND.plain ? m.places : [m.at];
    for (const place of places) {
      const r = range(a.doc, place);
      if (r) diagnostics.push({ ...r, severity: SEVERITY[m.kind], message: text, source: "qvasm" });
    }
  }
  view.dispatch(setDiagnostics(view.state, diagnostics));
}

function showStatus(a, ms) {
  const count = (k) => a.messages.filter((m) => m.kind === k).length;
  const errors = count(KIND.error) + a.messages.filter((m) => m.kind === KIND.plain && m.places.length).length;
  const parts = [`status ${a.status}`];
  if (count(KIND.fatal)) parts.push("a fatal error");
  if (errors) parts.push(errors === 1 ? "1 error" : `${errors} errors`);
  if (count(KIND.warning)) parts.push(count(KIND.warning) === 1 ? "1 warning" : `${count(KIND.warning)} warnings`);
  $("status").textContent = `${parts.join(", ")} · ${ms.toFixed(1)} ms`;
  $("status").className = a.status ? "bad" : "good";
  $("tab-messages").dataset.count = a.messages.filter((m) => m.kind !== KIND.plain || m.places.length).length || "";
}

// ------------------------------------------------------------ panes

const decoder = new TextDecoder();

function showPane(name) {
  if (!PANES.includes(name)) name = "messages";
  page.pane = name;
  for (const p of PANES) {
    $("pane-" + p).hidden = p !== name;
    $("tab-" + p).setAttribute("aria-selected", p === name);
  }
  drawPane(name);
  saveSoon();
}
for (const p of PANES) $("tab-" + p).addEventListener("click", () => showPane(p));

function drawPane(name) {
  if (!page.last || !page.dirty.has(name)) return;
  page.dirty.delete(name);
  if (name === "messages") drawMessages(page.last);
  else if (name === "listing") drawListing(page.last);
  else if (DUMP_VIEW[name]) drawView(name);
}

function drawMessages(a) {
  const list = $("messages");
  list.replaceChildren();
  for (const m of a.messages) {
    const item = document.createElement("div");
    // A plain message that names places (an undefined symbol) is an error.
    const kind = m.kind === KIND.plain && m.places.length ? KIND.error : m.kind;
    item.className = "message " + ["warning", "error", "fatal", "plain"][kind];
    item.textContent = m.shown;
    const place = m.kind === KIND.plain ? m.places[0] : m.at;
    if (place && range(a.doc, place)) {
      item.classList.add("link");
      item.addEventListener("click", () => goTo(place));
    }
    list.append(item);
  }
  $("messages-none").hidden = a.messages.length > 0;
}

// A long text (a listing, a view) in chunks of CHUNK rows, each a block
// that the browser lays out only while it is on the screen; a keystroke,
// which changes some rows, makes again only the chunks between the
// unchanged ones at either end. Every row is one line of the same height.
const CHUNK = 64;
function drawRows(pre, text) {
  const rows = [];
  for (let at = 0; at < text.length;) {
    const end = text.indexOf("\n", at) + 1 || text.length;
    rows.push(text.slice(at, end));
    at = end;
  }
  const chunks = [];
  for (let k = 0; k < rows.length; k += CHUNK) chunks.push(rows.slice(k, k + CHUNK).join(""));
  const was = pre.chunks || [], old = pre.children;
  let head = 0, tail = 0;
  while (head < chunks.length && head < was.length && was[head] === chunks[head]) head++;
  while (tail < chunks.length - head && tail < was.length - head &&
         was[was.length - 1 - tail] === chunks[chunks.length - 1 - tail]) tail++;
  if (was.length - tail > head) {
    const gone = document.createRange();
    gone.setStartBefore(old[head]);
    gone.setEndAfter(old[was.length - tail - 1]);
    gone.deleteContents();
  }
  const frag = document.createDocumentFragment();
  for (let k = head; k < chunks.length - tail; k++) {
    const chunk = document.createElement("span");
    chunk.textContent = chunks[k];
    chunk.style.containIntrinsicBlockSize = `${Math.min(CHUNK, rows.length - k * CHUNK) * 1.45}em`;
    frag.append(chunk);
  }
  pre.insertBefore(frag, old[head] || null);
  pre.rows = rows;
  pre.chunks = chunks;
}

// The row of a pre of chunks under a click, or -1.
function rowAt(pre, e) {
  const chunk = e.target.closest("pre > span");
  if (!chunk || chunk.parentNode !== pre) return -1;
  const k = Array.prototype.indexOf.call(pre.children, chunk);
  const n = Math.min(CHUNK, pre.rows.length - k * CHUNK);
  const box = chunk.getBoundingClientRect();
  return k * CHUNK + Math.max(0, Math.min(n - 1, Math.floor((e.clientY - box.top) / (box.height / n))));
}

// The listing's rows each belong to the source line they list.
function drawListing(a) {
  drawRows($("listing"), decoder.decode(a.listing()));
  markListingRows(false);
}

// The source line that listing row r belongs to (0: the symbol table).
function sourceLineOfRow(a, r) {
  let lo = 0, hi = a.rows.length - 1;
  if (hi < 0 || r >= a.rows[hi]) return 0;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (a.rows[mid] <= r) lo = mid;
    else hi = mid - 1;
  }
  return lo + 1;
}

$("listing").addEventListener("click", (e) => {
  const r = rowAt($("listing"), e);
  const line = r >= 0 && page.last ? sourceLineOfRow(page.last, r) : 0;
  if (line) goTo([line, -1, -1]);
});

// The rows of the line the cursor is on, marked by a band behind them, and
// brought into view when the cursor moved.
function markListingRows(scroll = true) {
  const a = page.last, pre = $("listing"), band = $("listing-band");
  if (!a || page.pane !== "listing" || !pre.rows) return;
  const n = view.state.doc.lineAt(view.state.selection.main.head).number;
  const first = n < a.rows.length ? a.rows[n - 1] : 0, end = n < a.rows.length ? a.rows[n] : 0;
  band.hidden = end <= first;
  if (band.hidden) return;
  const height = parseFloat(getComputedStyle(pre).lineHeight);
  band.style.top = `${pre.offsetTop + first * height}px`;
  band.style.height = `${(end - first) * height}px`;
  if (scroll) band.scrollIntoView({ block: "nearest" });
}

function drawView(name) {
  const v = page.core.view(DUMP_VIEW[name]);
  drawRows($(name), v.text);
  $(name + "-faults").textContent = v.errors;
  $(name + "-faults").hidden = !v.errors;
}

// Memory and disassembly lines lead to the source line of their address.
function lineOfAddress(address) {
  const a = page.last;
  if (!a.addressLines) {
    a.addressLines = new Map();
    const memory = page.core.view(VIEW.memory).text;
    for (const m of memory.matchAll(/^([0-9a-f]{16}): [0-9a-f]{8}  (.*):(\d+)$/gm))
      if (m[2] === a.options.name) a.addressLines.set(m[1], Number(m[3]));
  }
  return a.addressLines.get(address) || 0;
}
for (const name of ["memory", "disassembly"]) {
  $(name).addEventListener("click", (e) => {
    const pre = $(name), r = rowAt(pre, e);
    const m = r >= 0 && /^([0-9a-f]{16}):/.exec(pre.rows[r]);
    const line = m && lineOfAddress(m[1]);
    if (line) goTo([line, -1, -1]);
  });
}

// ------------------------------------------------------------ downloads

function download(bytes, name, type) {
  const a = document.createElement("a");
  a.href = URL.createObjectURL(new Blob([bytes], { type }));
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}
const base = () => options().name.replace(/\.qvs$/, "");
$("get-qvo").addEventListener("click", () => page.last && download(page.last.object(), base() + ".qvo", "application/octet-stream"));
$("get-lst").addEventListener("click", () => page.last && download(page.last.listing(), base() + ".lst", "text/plain"));
$("get-tex").addEventListener("click", () => page.last && download(page.last.tex(), base() + ".tex", "application/x-tex"));

// ------------------------------------------------------------ examples

for (const name of Object.keys(EXAMPLES)) {
  const option = document.createElement("option");
  option.value = option.textContent = name;
  $("examples").append(option);
}
$("examples").addEventListener("change", () => {
  const name = $("examples").value;
  if (!EXAMPLES[name]) return;
  $("name").value = name;
  setText(EXAMPLES[name]);
  runPane.reset();
});

$("about").addEventListener("click", () => {
  $("licences").textContent = $("qv-licences").textContent.trim();
  $("about-box").showModal();
});

// ------------------------------------------------------------ sharing

function currentState() {
  const o = options();
  return { source: view.state.doc.toString(), name: o.name, x: o.expand, b: o.buffer, pane: page.pane };
}

function applyState(s) {
  $("name").value = typeof s.name === "string" && s.name ? s.name : "prog.qvs";
  $("opt-x").checked = !!s.x;
  $("opt-b").value = s.b > 0 ? s.b : "";
  $("examples").value = EXAMPLES[s.name] === s.source ? s.name : "";
  syncLanguage();
  setText(s.source);
  showPane(s.pane);
  runPane.reset();
}

let saveTimer = 0;
function saveSoon() {
  clearTimeout(saveTimer);
  saveTimer = setTimeout(async () => {
    const hash = await encodeState(currentState());
    if (hash === location.hash) return;
    page.savedHash = hash;
    try {
      window.history.replaceState(null, "", hash);
    } catch {
      location.hash = hash;
    }
  }, 200);
}

window.addEventListener("hashchange", async () => {
  if (location.hash === page.savedHash) return;
  const s = await decodeState(location.hash);
  if (s) applyState(s);
});

$("share").addEventListener("click", async () => {
  clearTimeout(saveTimer);
  const hash = await encodeState(currentState());
  page.savedHash = hash;
  window.history.replaceState(null, "", hash);
  $("share-link").value = location.href;
  $("share-link").hidden = false;
  $("share-link").select();
  try {
    await navigator.clipboard.writeText(location.href);
    $("share").textContent = "Link copied";
  } catch {
    $("share").textContent = "Copy the link";
  }
  setTimeout(() => ($("share").textContent = "Share"), 2000);
});

// ------------------------------------------------------------ running

const runPane = (() => {
  let worker = null, ready = null;
  let machine = null;     // {doc}: the text whose object the worker holds
  let running = false, finished = false, stopTimer = 0;
  let outDecoder = new TextDecoder(), errDecoder = new TextDecoder();
  let lastRegs = null;
  const waiting = [];     // [type, resolve] for the next message of a type

  function next(type) {
    return new Promise((resolve) => waiting.push([type, resolve]));
  }

  function start() {
    const blob = new Blob([$("qv-core").textContent, "\n", $("qv-worker").textContent], { type: "text/javascript" });
    worker = new Worker(URL.createObjectURL(blob));
    worker.onmessage = (e) => {
      const m = e.data;
      if (m.type === "state") showState(m);
      const i = waiting.findIndex(([type]) => type === m.type);
      if (i >= 0) waiting.splice(i, 1)[0][1](m);
    };
    // A machine that fails (the module aborts) is replaced; whoever waits
    // for it hears of the failure.
    worker.onerror = (e) => {
      e.preventDefault();
      worker.terminate();
      for (const [, resolve] of waiting.splice(0)) resolve({ type: "failed", ok: false, error: e.message });
      running = false;
      machine = null;
      setStatus("The machine failed: " + e.message, "bad");
      setButtons();
      start();
    };
    ready = next("ready");
    worker.postMessage({ cmd: "init", wasm: page.wasm });
  }

  function limit() {
    const n = Number($("limit").value.replace(/[,_\s]/g, ""));
    return n > 0 ? n : DEFAULT_LIMIT;
  }

  // A machine for the current object, unless the worker holds one that
  // has not finished.
  async function ensureLoaded() {
    const a = page.last;
    if (machine && !finished) return true;
    if (a.messages.some((m) => m.kind === KIND.fatal)) {
      setStatus("The program has a fatal error: nothing to run.", "bad");
      return false;
    }
    await ready;
    $("stdout").textContent = "";
    $("stderr").textContent = "";
    outDecoder = new TextDecoder();
    errDecoder = new TextDecoder();
    lastRegs = null;
    const name = base() + ".qvo";
    const loaded = next("loaded");
    worker.postMessage({ cmd: "load", object: a.object(), input: $("stdin").value, name, limit: limit() });
    const r = await loaded;
    if (!r.ok) {
      setStatus(r.error, "bad");
      return false;
    }
    machine = { doc: a.doc };
    finished = false;
    $("stale").hidden = true;
    return true;
  }

  async function run() {
    if (running || !page.last || !(await ensureLoaded())) return;
    running = true;
    setButtons();
    setStatus("Running…", "");
    worker.postMessage({ cmd: "run" });
  }

  async function step() {
    if (running || !page.last || !(await ensureLoaded())) return;
    const count = Math.max(1, parseInt($("step-count").value, 10) || 1);
    const shown = next("state");
    worker.postMessage({ cmd: "step", count });
    await shown;
  }

  // Stop asks the worker; one that does not answer is ended and replaced.
  function stop() {
    if (!running) return;
    worker.postMessage({ cmd: "stop" });
    clearTimeout(stopTimer);
    stopTimer = setTimeout(() => {
      if (!running) return;
      worker.terminate();
      waiting.length = 0;
      running = false;
      machine = null;
      setStatus("Stopped: the machine did not answer and was ended.", "bad");
      setButtons();
      start();
    }, 1500);
  }

  function reset() {
    if (running) stop();
    machine = null;
    finished = false;
    $("stdout").textContent = "";
    $("stderr").textContent = "";
    $("registers").replaceChildren();
    $("stale").hidden = true;
    setStatus("", "");
    view.dispatch({ effects: setRunLine.of(0) });
  }

  function showState(m) {
    const s = m.state;
    if (m.out.length) appendOutput($("stdout"), outDecoder.decode(m.out, { stream: !m.done }));
    if (m.err.length) appendOutput($("stderr"), errDecoder.decode(m.err, { stream: !m.done }));
    page.rate = m.rate;
    const count = `${s.instructions} instruction${s.instructions === 1 ? "" : "s"}`;
    if (m.stop === STOP.halt) setStatus(`Halted after ${count}.`, "good");
    else if (m.stop === STOP.limit || m.stop === STOP.error) setStatus(s.message, "bad");
    else if (m.done) setStatus(`Paused after ${count}; next: #${s.at}${s.where ? " (" + s.where + ")" : ""}.`, "");
    else setStatus(`Running… ${count}`, "");
    if (m.done) {
      running = false;
      clearTimeout(stopTimer);
      finished = m.stop !== STOP.none || (machine && machine.doc !== view.state.doc);
      setButtons();
      sourceChanged();
    }
    showRegisters(s);
    const at = /^(.*):(\d+)$/.exec(s.where);
    const line = at && at[1] === options().name && machine && machine.doc === view.state.doc ? Number(at[2]) : 0;
    view.dispatch({ effects: setRunLine.of(m.stop === STOP.halt ? 0 : line) });
    if (line && m.done) {
      const pos = view.state.doc.line(line).from;
      view.dispatch({ effects: EditorView.scrollIntoView(pos, { y: "nearest" }) });
    }
  }

  // What the program wrote; a screenful of the end of a long output.
  function appendOutput(pre, text) {
    const MAX = 1 << 20;
    const all = pre.textContent + text;
    pre.textContent = all.length > MAX ? all.slice(all.length - MAX) : all;
    pre.scrollTop = pre.scrollHeight;
  }

  // @, rL and rG, the local and global registers, then the special ones;
  // what changed since the last state is marked, a value's title is its
  // signed decimal.
  function showRegisters(s) {
    const regs = [["@", "#" + s.at], ["rL", String(s.L)], ["rG", String(s.G)]];
    for (let k = 0; k < 256; k++) if (k < s.L || k >= s.G) regs.push(["$" + k, "#" + s.regs[k]]);
    for (const [name, value] of s.special) if (name !== "rL" && name !== "rG") regs.push([name, "#" + value]);
    const frag = document.createDocumentFragment();
    for (const [name, value] of regs) {
      const item = document.createElement("div");
      item.className = "reg" + (lastRegs && lastRegs.get(name) !== value ? " changed" : "");
      const label = document.createElement("span");
      label.className = "name";
      label.textContent = name;
      const v = document.createElement("span");
      v.className = "value";
      v.dataset.reg = name;
      v.textContent = value;
      if (value[0] === "#") v.title = BigInt.asIntN(64, BigInt("0x" + value.slice(1))).toString();
      item.append(label, v);
      frag.append(item);
    }
    lastRegs = new Map(regs);
    $("registers").replaceChildren(frag);
  }

  function setStatus(text, kind) {
    $("run-status").textContent = text;
    $("run-status").className = kind;
  }

  function setButtons() {
    $("run").disabled = $("step").disabled = running;
    $("stop").disabled = !running;
  }

  // An edit leaves a running machine as it is; the next Run or Step after
  // it loads the new program.
  function sourceChanged() {
    const stale = machine && machine.doc !== view.state.doc;
    $("stale").hidden = !stale;
    if (!stale) return;
    $("stale").textContent = running
      ? "The source has changed: the machine still runs the program it was loaded with."
      : "The source has changed: Run or Step starts the new program.";
    if (!running) finished = true;
  }

  $("run").addEventListener("click", run);
  $("step").addEventListener("click", step);
  $("stop").addEventListener("click", stop);
  $("reset").addEventListener("click", reset);
  setButtons();
  return { start, reset, sourceChanged, run, step, stop };
})();

// ------------------------------------------------------------ start-up

async function inflate(base64) {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("deflate-raw"));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

async function start() {
  page.wasm = await inflate($("qv-wasm").textContent.trim());
  const factory = new Function($("qv-core").textContent + "\nreturn createQvCore;")();
  page.core = makeCore(await factory({ wasmBinary: page.wasm, print() {}, printErr() {} }));
  const shared = await decodeState(location.hash);
  applyState(shared || { source: EXAMPLES["hello.qvs"] ?? "", name: "hello.qvs", pane: "messages" });
  assembleNow();
  page.ready = performance.now();
  document.body.dataset.ready = "yes";
  runPane.start();
}

// For the tests and the benchmark: the page as a program sees it.
window.qvPlayground = {
  page,
  view,
  text: () => view.state.doc.toString(),
  setText,
  assembleNow: () => {
    assembleNow();
    return page.timing;
  },
  run: () => runPane.run(),
};

start().catch((e) => {
  $("status").textContent = "The assembler could not be loaded: " + e;
  $("status").className = "bad";
});
