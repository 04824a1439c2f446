// The playground's benchmark: the page's weight, the time from opening it
// to the first assembled example, the time from a keystroke in a 1,000-line
// program to its messages and pane shown again, and the simulation speed in
// the page's worker against the native qvsim. Figures, not pass or fail:
// each is printed beside its target (bench/README.md, "playground").
//
//   node bench/playground_bench.mjs --page BUILD/web/playground/index.html
//        --qvsim BUILD/qvsim [--loads N] [--keys N] [--limit N] [--chromium PATH] [--smoke]
//
// --smoke measures a little of everything, to check the script itself.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..");

const a = { loads: "9", keys: "60", limit: "50000000" };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === "--smoke") a.smoke = true;
  else a[argv[i].replace(/^--/, "")] = argv[++i];
}
if (!a.page || !a.qvsim) {
  console.error("usage: node playground_bench.mjs --page HTML --qvsim QVSIM [--loads N] [--keys N] [--limit N] [--chromium PATH] [--smoke]");
  process.exit(2);
}
if (a.smoke) Object.assign(a, { loads: "2", keys: "5", limit: "1000000" });
const loads = Number(a.loads), keys = Number(a.keys), limit = Number(a.limit);

function which(name) {
  const r = spawnSync("sh", ["-c", 'command -v "$1"', "sh", name], { encoding: "utf8" });
  return r.status === 0 ? r.stdout.trim() : null;
}
const chromium = a.chromium || process.env.CHROMIUM || which("chromium") || which("chromium-browser");
if (!chromium) {
  console.log("SKIPPED: chromium is not installed");
  process.exit(77);
}
const puppeteer = createRequire(path.join(root, "web", "package.json"))("puppeteer-core");
const work = fs.mkdtempSync(path.join(os.tmpdir(), "qvasm-pgbench-"));
const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor((xs.length - 1) / 2)];
const p90 = (xs) => [...xs].sort((x, y) => x - y)[Math.min(xs.length - 1, Math.ceil(xs.length * 0.9) - 1)];
const rows = [];
const row = (what, figure, target, met) => rows.push([what, figure, target, met === undefined ? "" : met ? "met" : "MISSED"]);

// ------------------------------------------------------------ weight

const bytes = fs.statSync(a.page).size;
row("page weight", `${(bytes / 1e6).toFixed(3)} MB (${bytes} bytes)`, "≤ 1.5 MB", bytes <= 1.5e6);

const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  userDataDir: path.join(work, "profile"),
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", ...(process.getuid?.() === 0 ? ["--no-sandbox"] : [])],
});
const url = pathToFileURL(path.resolve(a.page)).href;
async function open() {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 860 });
  await page.goto(url);
  await page.waitForSelector("body[data-ready=yes]", { timeout: 30000 });
  return page;
}

// ------------------------------------------------------------ load time

// performance.now() counts from the navigation's start.
const times = [];
for (let i = 0; i < loads; i++) {
  const page = await open();
  times.push(await page.evaluate(() => window.qvPlayground.page.ready));
  await page.close();
}
row("open to first assembled example, first load", `${times[0].toFixed(0)} ms`, "< 1000 ms", times[0] < 1000);
if (loads > 1) {
  const rest = times.slice(1);
  row(`  later loads, median of ${rest.length} (max)`, `${median(rest).toFixed(0)} ms (${Math.max(...rest).toFixed(0)})`,
    "< 1000 ms", Math.max(...rest) < 1000);
}

// ------------------------------------------------------------ re-assembly

const big = path.join(work, "big.qvs");
spawnSync("python3", [path.join(here, "gen_source.py"), "--lines", "1000", "-o", big]);
const source = fs.readFileSync(big, "utf8");
const lines = source.split("\n").length - 1;
const page = await open();
await page.evaluate((s) => window.qvPlayground.setText(s), source);
await page.waitForFunction(() => window.qvPlayground.page.last?.doc.toString() === window.qvPlayground.text());
// The moment the key's text reaches the page, which the browser's own
// input path (and the test driver's messages) precede.
await page.evaluate(() => addEventListener("beforeinput", () => (window.keyAt = performance.now()), true));

// Types a character at the end of line 500 and takes it back, `keys` times
// in all, and reads the page's own clock: the core's call, the whole
// update (messages in place, status, the open pane), and keystroke to done.
async function keystrokes(pane) {
  await page.click("#tab-" + pane);
  await page.evaluate(() => {
    const v = window.qvPlayground.view;
    const line = v.state.doc.line(500);
    v.dispatch({ selection: { anchor: line.to }, scrollIntoView: true });
    v.focus();
  });
  const core = [], total = [], key = [], wait = [];
  for (let i = 0; i < keys; i++) {
    const before = await page.evaluate(() => window.qvPlayground.page.timing.end);
    await page.keyboard.press(i % 2 ? "Backspace" : "x");
    await page.waitForFunction((b) => window.qvPlayground.page.timing.end > b, {}, before);
    const t = await page.evaluate(() => ({ ...window.qvPlayground.page.timing, key: window.keyAt }));
    core.push(t.core);
    total.push(t.total);
    key.push(t.end - t.key);
    wait.push(t.end - t.total - t.key);
  }
  const f = (xs) => `${median(xs).toFixed(2)} ms (p90 ${p90(xs).toFixed(2)})`;
  row(`keystroke in ${lines} lines, ${pane} pane: the core`, f(core), "");
  row(`  the core, messages in place and the pane`, f(total), "< 10 ms", median(total) < 10);
  row(`  keystroke to all of it shown`, f(key), "");
  row(`    of which the editor's input, before the change reaches the page`, f(wait), "");
}
for (const pane of ["messages", "listing", "disassembly"]) await keystrokes(pane);

// ------------------------------------------------------------ simulation

function nativeRate(obj) {
  const runs = [];
  let count = 0;
  for (let i = 0; i < (a.smoke ? 1 : 3); i++) {
    const t0 = process.hrtime.bigint();
    const r = spawnSync(a.qvsim, ["--stats", "--limit", String(limit), obj], { encoding: "utf8" });
    runs.push(Number(process.hrtime.bigint() - t0) / 1e9);
    count = Number(/qvsim: (\d+) instructions/.exec(r.stderr)?.[1] ?? limit);
  }
  return count / median(runs);
}

await page.click("#tab-run");
await page.$eval("#limit", (e, n) => (e.value = String(n)), limit);
for (const name of ["loop", "sieve", "calls"]) {
  const src = fs.readFileSync(path.join(here, "sim", name + ".qvs"), "utf8");
  await page.evaluate((s) => window.qvPlayground.setText(s), src);
  await page.waitForFunction(() => window.qvPlayground.page.last?.doc.toString() === window.qvPlayground.text());
  await page.click("#reset");
  await page.click("#run");
  await page.waitForFunction(() => /^(Halted|qvsim)/.test(document.getElementById("run-status").textContent),
    { timeout: 600000 });
  const rate = await page.evaluate(() => window.qvPlayground.page.rate);
  const obj = path.join(work, name + ".qvo");
  fs.writeFileSync(obj, Buffer.from(await page.evaluate(() => Array.from(window.qvPlayground.page.last.object()))));
  const native = nativeRate(obj);
  row(`simulation, ${name}.qvs: page / native`, `${(rate / 1e6).toFixed(0)} / ${(native / 1e6).toFixed(0)} M/s = ${(rate / native).toFixed(2)}`,
    "≥ 0.25", rate / native >= 0.25);
}

await browser.close();
fs.rmSync(work, { recursive: true, force: true });

const widths = [0, 1, 2].map((k) => Math.max(...rows.map((r) => r[k].length)));
for (const r of rows) console.log(r.map((c, k) => (k < 3 ? c.padEnd(widths[k]) : c)).join("  ").trimEnd());
if (a.smoke) console.log("(smoke run: the figures are not meaningful)");
