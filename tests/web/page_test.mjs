// The playground page in headless chromium, driven as a person would:
// opened from file://, typed into, its panes compared byte for byte with
// what the native qvasm, qvdump and qvsim print for the same source and
// options, its downloads, its run pane, a shared link, and a program that
// never halts.
//
//   node page_test.mjs --page BUILD/web/playground/index.html --qvasm Q --qvdump D
//                      --qvsim S --screenshot OUT.png [--chromium PATH]
//
// chromium is Debian's, found on the PATH (or --chromium, or $CHROMIUM);
// puppeteer-core comes from web/node_modules and downloads no browser.
// Exits 77 (skipped) when either is missing, unless CI is set.
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..", "..");

function args() {
  const a = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) a[argv[i].replace(/^--/, "")] = argv[i + 1];
  for (const k of ["page", "qvasm", "qvdump", "qvsim", "screenshot"]) {
    if (!a[k]) {
      console.error("usage: node page_test.mjs --page HTML --qvasm Q --qvdump D --qvsim S --screenshot PNG [--chromium PATH]");
      process.exit(2);
    }
    if (k !== "screenshot") a[k] = path.resolve(a[k]);
  }
  return a;
}

function skip(why) {
  console.log("SKIPPED: " + why);
  process.exit(process.env.CI ? 1 : 77);
}

function findChromium(given) {
  for (const name of [given, process.env.CHROMIUM, "chromium", "chromium-browser"]) {
    if (!name) continue;
    if (name.includes("/")) return fs.existsSync(name) ? name : null;
    const r = spawnSync("sh", ["-c", 'command -v "$1"', "sh", name], { encoding: "utf8" });
    if (r.status === 0) return r.stdout.trim();
  }
  return null;
}

const opts = args();
const chromium = findChromium(opts.chromium);
if (!chromium) skip("chromium is not installed");
let puppeteer;
try {
  puppeteer = createRequire(path.join(root, "web", "package.json"))("puppeteer-core");
} catch {
  skip("puppeteer-core is not installed (npm ci in web/)");
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "qvasm-page-"));
const downloads = path.join(work, "downloads");
fs.mkdirSync(downloads);

// ------------------------------------------------------------ the native programs

// qvasm with the page's outputs, then qvdump's views and qvsim on its object.
function native(source, { expand = false, buffer = 0, name = "prog.qvs" } = {}) {
  const dir = fs.mkdtempSync(path.join(work, "native-"));
  fs.writeFileSync(path.join(dir, name), source);
  const base = name.replace(/\.qvs$/, "");
  const argv = [...(expand ? ["-x"] : []), ...(buffer ? ["-b", String(buffer)] : []),
    "-l", base + ".lst", "-t", base + ".tex", "-o", base + ".qvo", name];
  const r = spawnSync(opts.qvasm, argv, { cwd: dir });
  const dump = (view) => execFileSync(opts.qvdump, [view, base + ".qvo"], { cwd: dir }).toString();
  return {
    status: r.status,
    stderr: r.stderr.toString(),
    listing: fs.readFileSync(path.join(dir, base + ".lst")).toString(),
    tex: fs.readFileSync(path.join(dir, base + ".tex")),
    object: fs.readFileSync(path.join(dir, base + ".qvo")),
    memory: dump("--memory"),
    disassembly: dump("-d"),
    symbols: dump("--symbols"),
    records: dump("--records"),
    sim: (...a) => spawnSync(opts.qvsim, [...a, base + ".qvo"], { cwd: dir, encoding: "utf8" }),
  };
}

const maskTime = (obj) => Buffer.concat([obj.subarray(0, 4), Buffer.alloc(4), obj.subarray(8)]);
const maskRecords = (text) => text.replace(/^00000004: .*$/m, "00000004: (time stamp)");

// ------------------------------------------------------------ the page

const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  userDataDir: path.join(work, "profile"),
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync",
    ...(process.getuid?.() === 0 ? ["--no-sandbox"] : [])],
});
const pageErrors = [];
const url = pathToFileURL(path.resolve(opts.page)).href;

async function open(at = url) {
  const page = await browser.newPage();
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await page.setViewport({ width: 1280, height: 860 });
  const cdp = await page.createCDPSession();
  await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads });
  await page.goto(at);
  await page.waitForSelector("body[data-ready=yes]", { timeout: 15000 });
  return page;
}

const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const editorText = (page) => page.evaluate(() => window.qvPlayground.text());

// Replaces the editor's text by typing it, key by key.
async function typeSource(page, source) {
  await page.click(".cm-content");
  await page.keyboard.down("Control");
  await page.keyboard.press("a");
  await page.keyboard.up("Control");
  await page.keyboard.press("Backspace");
  await page.keyboard.type(source);
  await page.waitForFunction((s) => window.qvPlayground.text() === s, {}, source);
}

async function paneText(page, pane) {
  await page.click("#tab-" + pane);
  return text(page, "#" + pane);
}

// Waits until the page's last assembly is of the editor's current text.
async function settled(page) {
  await page.waitForFunction(() => {
    const p = window.qvPlayground.page;
    return p.last && p.last.doc.toString() === window.qvPlayground.text();
  });
}

async function runStatus(page, pattern) {
  await page.waitForFunction((p) => new RegExp(p).test(document.getElementById("run-status").textContent),
    { timeout: 20000 }, pattern.source);
  return text(page, "#run-status");
}

// ------------------------------------------------------------ the checks

const checks = [];
const check = (name, fn) => checks.push([name, fn]);
function expectEqual(what, got, want) {
  if (got === want) return;
  const g = String(got).split("\n"), w = String(want).split("\n");
  let i = 0;
  while (i < g.length && i < w.length && g[i] === w[i]) i++;
  throw new Error(`${what} differs at line ${i + 1}:\n  page:   ${JSON.stringify(g[i])}\n  native: ${JSON.stringify(w[i])}`);
}
function expect(what, ok) {
  if (!ok) throw new Error(what);
}

// A data octabyte that no global register reaches: an error without -x.
const FAR = `% far: a load that needs -x
        LOC   Data_Segment
Far     OCTA  5
        LOC   #100
Main    SET   $1,5
        add   $1,$1,2
        LDO   $2,Far
        TRAP  0,Halt,0
`;

let page;
check("opens from file:// on the hello example, assembled", async () => {
  page = await open();
  expectEqual("the editor's text", await editorText(page), fs.readFileSync(path.join(root, "examples", "hello.qvs"), "utf8"));
  expect("the status says status 0", /^status 0\b/.test(await text(page, "#status")));
  expect("the editor highlights the label and the operation",
    await page.evaluate(() => !!document.querySelector(".cm-line .qv-Label") && !!document.querySelector(".cm-line .qv-Opcode")));
});

check("a typed error is marked at its line and column, with its message", async () => {
  await page.$eval("#name", (e) => (e.value = ""));
  await page.type("#name", "prog.qvs");
  await typeSource(page, FAR);
  await settled(page);
  const want = native(FAR);
  expectEqual("the messages pane", await paneText(page, "messages"), want.stderr);
  // The underline covers `add` on line 6 (columns 8 to 11), the gutter
  // marks that line, and hovering shows the message.
  const marks = await page.$$eval(".cm-lintRange-error", (els) => els.map((e) => {
    const line = e.closest(".cm-line");
    const lines = [...document.querySelectorAll(".cm-content .cm-line")];
    const before = document.createRange();
    before.setStart(line, 0);
    before.setEndBefore(e);
    return { text: e.textContent, line: lines.indexOf(line) + 1, column: before.toString().length };
  }));
  expect(`an underline of add at line 6, column 8 (got ${JSON.stringify(marks)})`,
    marks.some((m) => m.text === "add" && m.line === 6 && m.column === 8));
  expect("an underline on line 7, whose load has no base register", marks.some((m) => m.line === 7));
  const gutter = await page.$$eval(".cm-gutter-lint .cm-gutterElement", (els) =>
    els.filter((e) => e.querySelector(".cm-lint-marker-error")).map((e) => Math.round(e.getBoundingClientRect().top)));
  const line6 = await page.$$eval(".cm-content .cm-line", (els) => Math.round(els[5].getBoundingClientRect().top));
  expect("a gutter mark beside line 6", gutter.includes(line6));
  await page.hover(".cm-lintRange-error");
  await page.waitForSelector(".cm-tooltip-lint", { timeout: 5000 });
  expect("the hover text names the unknown operation",
    (await text(page, ".cm-tooltip-lint")).includes("unknown operation code `add'"));
});

// The panes against the native programs, for the page's current options.
async function comparePanes(source, options) {
  await settled(page);
  const want = native(source, options);
  expectEqual("the messages pane", await paneText(page, "messages"), want.stderr);
  expectEqual("the listing pane", await paneText(page, "listing"), want.listing);
  expectEqual("the memory pane", await paneText(page, "memory"), want.memory);
  expectEqual("the disassembly pane", await paneText(page, "disassembly"), want.disassembly);
  expectEqual("the symbols pane", await paneText(page, "symbols"), want.symbols);
  expectEqual("the records pane", maskRecords(await paneText(page, "records")), maskRecords(want.records));
  const status = await text(page, "#status");
  expect(`the status ${want.status} (got ${status})`, status.startsWith(`status ${want.status}`));
  return want;
}

check("fixed, the panes are what qvasm and qvdump print, with and without -x and -b", async () => {
  // Double-click the misspelt name and type it again.
  await page.click("#tab-messages");
  await page.click(".cm-lintRange-error", { count: 2 });
  await page.keyboard.type("ADD");
  const fixed = FAR.replace("add", "ADD");
  await page.waitForFunction((s) => window.qvPlayground.text() === s, {}, fixed);
  await comparePanes(fixed, {});   // the load is still an error
  await page.click("#opt-x");
  await comparePanes(fixed, { expand: true });
  await page.type("#opt-b", "80");
  await comparePanes(fixed, { expand: true, buffer: 80 });
});

const cursorLine = (page) => page.evaluate(() => {
  const v = window.qvPlayground.view;
  return v.state.doc.lineAt(v.state.selection.main.head).number;
});

check("a message, a listing row and a disassembly line lead to their source line", async () => {
  await page.click("#opt-x");  // off: line 7's load has no base register
  await settled(page);
  await page.click("#tab-messages");
  await page.click("#messages .message");
  expectEqual("the line after clicking the message", await cursorLine(page), 7);
  // The listing row of line 5 (SET), found from the page's own row map.
  await page.click("#tab-listing");
  const at = await page.evaluate(() => {
    const pre = document.getElementById("listing");
    const row = window.qvPlayground.page.last.rows[4];
    const box = pre.getBoundingClientRect(), height = parseFloat(getComputedStyle(pre).lineHeight);
    return { x: box.left + 40, y: box.top + (row + 0.5) * height };
  });
  await page.mouse.click(at.x, at.y);
  expectEqual("the line after clicking its listing row", await cursorLine(page), 5);
  expect("the band marks the listing rows of the cursor's line", await page.$eval("#listing-band", (e) => !e.hidden));
  await page.click("#tab-disassembly");
  const row = await page.evaluate(() => {
    const pre = document.getElementById("disassembly");
    const k = pre.rows.findIndex((r) => /TRAP 0,Halt,0/.test(r));
    const box = pre.getBoundingClientRect(), height = parseFloat(getComputedStyle(pre).lineHeight);
    return { x: box.left + 40, y: box.top + (k + 0.5) * height };
  });
  await page.mouse.click(row.x, row.y);
  expectEqual("the line after clicking the disassembly of TRAP", await cursorLine(page), 8);
  await page.click("#opt-x");
});

check("the downloads are the native outputs", async () => {
  const want = native(FAR.replace("add", "ADD"), { expand: true, buffer: 80 });
  for (const [button, file] of [["#get-qvo", "prog.qvo"], ["#get-lst", "prog.lst"], ["#get-tex", "prog.tex"]]) {
    await page.click(button);
    const at = path.join(downloads, file);
    for (let i = 0; i < 100 && !fs.existsSync(at); i++) await new Promise((r) => setTimeout(r, 50));
    expect("a download " + file, fs.existsSync(at));
    const got = fs.readFileSync(at);
    const same = file.endsWith(".qvo") ? maskTime(got).equals(maskTime(want.object))
      : got.equals(file.endsWith(".lst") ? Buffer.from(want.listing) : want.tex);
    expect(`the downloaded ${file} is what qvasm writes`, same);
  }
});

check("a shared link gives the same source, options and pane back", async () => {
  await page.click("#tab-symbols");
  await page.click("#share");
  await page.waitForFunction(() => !document.getElementById("share-link").hidden);
  const link = await page.$eval("#share-link", (e) => e.value);
  expect("the link is the page's own with a fragment", link.startsWith(url + "#"));
  const other = await open(link);
  expectEqual("the shared source", await editorText(other), FAR.replace("add", "ADD"));
  expect("-x is on", await other.$eval("#opt-x", (e) => e.checked));
  expectEqual("-b", await other.$eval("#opt-b", (e) => e.value), "80");
  expect("the symbols pane is open", await other.$eval("#pane-symbols", (e) => !e.hidden));
  await other.close();
});

check("the hello example runs and prints what qvsim prints", async () => {
  await page.click("#opt-x");
  await page.select("#examples", "hello.qvs");
  await settled(page);
  await page.click("#tab-run");
  await page.click("#run");
  const status = await runStatus(page, /Halted/);
  const want = native(fs.readFileSync(path.join(root, "examples", "hello.qvs")), { name: "hello.qvs", buffer: 80 });
  expectEqual("the standard output", await text(page, "#stdout"), want.sim().stdout);
  expectEqual("the status", status, "Halted after 3 instructions.");
  await page.screenshot({ path: opts.screenshot });
  const png = fs.readFileSync(opts.screenshot);
  expect("a screenshot in PNG", png.length > 1000 && png.subarray(1, 4).toString() === "PNG");
});

const STEPS = `        LOC   #100
Main    SET   $1,5
        ADD   $1,$1,2
        MUL   $2,$1,3
        TRAP  0,Halt,0
`;
check("three steps, the registers and the line to run next", async () => {
  await page.$eval("#opt-b", (e) => (e.value = ""));
  await page.$eval("#name", (e) => (e.value = "prog.qvs"));
  await typeSource(page, STEPS);
  await settled(page);
  await page.click("#tab-run");
  await page.click("#reset");
  for (let i = 1; i <= 3; i++) {
    await page.click("#step");
    await runStatus(page, new RegExp(`^Paused after ${i} instruction`));
  }
  // The native trace of the same three instructions names the same values.
  const trace = native(STEPS).sim("-t", "--limit", "3").stderr;
  const traced = (reg) => new RegExp(`\\${reg} = #([0-9a-f]{16})`).exec(trace.split("\n").filter((l) => l.includes(reg + " =")).pop())[1];
  expectEqual("$2", await text(page, '[data-reg="$2"]'), "#" + traced("$2"));
  expectEqual("$1", await text(page, '[data-reg="$1"]'), "#" + traced("$1"));
  expectEqual("$2 in decimal", await page.$eval('[data-reg="$2"]', (e) => e.title), "21");
  expectEqual("the line to run next", await text(page, ".cm-qv-run-line"), "        TRAP  0,Halt,0");
});

const ECHO = `% echo: a line of the standard input back to the standard output
        LOC   Data_Segment
        GREG  @
Buf     OCTA  0,0,0,0
Args    OCTA  Buf,32
        LOC   #100
Main    LDA   $255,Args
        TRAP  0,Fgets,StdIn
        LDA   $255,Buf
        TRAP  0,Fputs,StdOut
        TRAP  0,Halt,0
`;
check("the input box is the program's standard input", async () => {
  await typeSource(page, ECHO);
  await settled(page);
  await page.click("#tab-run");
  await page.type("#stdin", "a line in\nand one more\n");
  await page.click("#run");
  await runStatus(page, /Halted/);
  expectEqual("the echoed line", await text(page, "#stdout"), "a line in\n");
});

const LOOP = `        LOC   #100
Main    JMP   Main
`;
check("a program that never halts is stopped by the limit, and the page answers", async () => {
  await typeSource(page, LOOP);
  await settled(page);
  await page.click("#tab-run");
  await page.$eval("#limit", (e) => (e.value = "3000000"));
  await page.click("#run");
  const status = await runStatus(page, /the limit/);
  expectEqual("the limit's message", status + "\n", native(LOOP).sim("--limit", "3000000").stderr);
  await typeSource(page, LOOP + "        add\n");
  await settled(page);
  expect("the page assembles again", /^status 1\b/.test(await text(page, "#status")));
});

const HALTS = `        LOC   #100
Main    SWYM
        TRAP  0,Halt,0
`;
check("Stop ends a long run at once, and the page answers meanwhile", async () => {
  await typeSource(page, LOOP);
  await settled(page);
  await page.click("#tab-run");
  await page.$eval("#limit", (e) => (e.value = "1000000000000"));
  await page.click("#run");
  await runStatus(page, /^Running… [1-9]/);
  await typeSource(page, HALTS);
  await settled(page);
  expect("the page assembled during the run", /^status 0\b/.test(await text(page, "#status")));
  expect("the run pane says the machine runs the old program", await page.$eval("#stale", (e) => !e.hidden));
  await page.click("#stop");
  const status = await runStatus(page, /^Paused after/);
  expect("stopped after some instructions: " + status, /^Paused after [1-9][0-9]* instructions/.test(status));
  await page.click("#run");  // the new program, which halts at once
  await runStatus(page, /^Halted after 2 instructions/);
});

// ------------------------------------------------------------ the run

let passed = 0, failed = 0;
for (const [name, fn] of checks) {
  try {
    await fn();
    passed++;
    console.log("ok " + name);
  } catch (e) {
    failed++;
    console.log("FAIL " + name + "\n  " + String(e.stack || e).split("\n").slice(0, 6).join("\n  "));
  }
}
if (pageErrors.length) {
  failed++;
  console.log("FAIL the page raised no error\n  " + pageErrors.join("\n  "));
}
await browser.close();
fs.rmSync(work, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
