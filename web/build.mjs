// Puts the playground together as one HTML file that needs nothing else:
// the page's scripts bundled with esbuild, the core's JavaScript, the
// WebAssembly module deflated and in base64, the style and the examples.
//
//   node web/build.mjs --core qvcore.js --wasm qvcore.wasm --examples DIR --out index.html
//
// The page inflates the module with the browser's own DecompressionStream;
// the same bytes go to the run pane's worker. The licences of the npm
// packages bundled into the page go into it too (its About box).
import * as esbuild from "esbuild";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";

const here = path.dirname(fileURLToPath(import.meta.url));

function args() {
  const a = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith("--") || argv[i + 1] === undefined) usage();
    a[argv[i].slice(2)] = argv[i + 1];
  }
  for (const k of ["core", "wasm", "examples", "out"]) if (!a[k]) usage();
  return a;
}

function usage() {
  console.error("usage: node build.mjs --core FILE.js --wasm FILE.wasm --examples DIR --out FILE.html");
  process.exit(2);
}

async function bundle(entry) {
  const r = await esbuild.build({
    entryPoints: [path.join(here, "src", entry)],
    bundle: true,
    minify: true,
    format: "iife",
    target: "es2020",
    write: false,
    legalComments: "none",
    absWorkingDir: here,
    metafile: true,
  });
  return { text: r.outputFiles[0].text, inputs: Object.keys(r.metafile.inputs) };
}

// The packages under node_modules that the bundles hold, each with its
// licence file, which must be there.
function licences(inputs) {
  const packages = new Set();
  for (const input of inputs) {
    const m = /(?:^|\/)node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(input);
    if (m) packages.add(m[1]);
  }
  return [...packages].sort().map((name) => {
    const dir = path.join(here, "node_modules", name);
    const file = fs.readdirSync(dir).find((f) => /^licen[cs]e/i.test(f));
    if (!file) throw new Error(`${name} has no licence file`);
    const version = JSON.parse(fs.readFileSync(path.join(dir, "package.json"), "utf8")).version;
    return `${name} ${version}\n\n${fs.readFileSync(path.join(dir, file), "utf8").trim()}\n`;
  }).join("\n\n");
}

// Text inside a <script> element ends at the first "</script"; the
// scripts say "<\/script" instead, which means the same in a string.
function scriptText(text) {
  return text.replace(/<\/(script)/gi, "<\\/$1").replace(/<!--/g, "<\\!--");
}

async function main() {
  const a = args();
  const [main, worker] = await Promise.all([bundle("main.js"), bundle("worker.js")]);
  const bundled = licences([...main.inputs, ...worker.inputs]);
  const core = (await esbuild.transform(fs.readFileSync(a.core, "utf8"), { minify: true, target: "es2020" })).code;
  const style = (await esbuild.transform(fs.readFileSync(path.join(here, "src", "style.css"), "utf8"),
    { loader: "css", minify: true })).code;
  const wasm = zlib.deflateRawSync(fs.readFileSync(a.wasm), { level: 9 }).toString("base64");
  const examples = {};
  for (const name of fs.readdirSync(a.examples).filter((n) => n.endsWith(".qvs")).sort())
    examples[name] = fs.readFileSync(path.join(a.examples, name), "utf8");
  // Put hello.qvs first: the page opens on it.
  const ordered = Object.fromEntries(Object.entries(examples).sort(([x], [y]) =>
    (x !== "hello.qvs") - (y !== "hello.qvs") || (x < y ? -1 : x > y ? 1 : 0)));
  const parts = {
    STYLE: style,
    EXAMPLES: JSON.stringify(ordered).replace(/</g, "\\u003c"),
    WASM: wasm,
    CORE: scriptText(core),
    WORKER: scriptText(worker.text),
    MAIN: scriptText(main.text),
    LICENCES: scriptText(bundled),
  };
  const template = fs.readFileSync(path.join(here, "src", "index.html"), "utf8");
  const html = template.replace(/\/\*@([A-Z]+)@\*\//g, (_, k) => {
    if (!(k in parts)) throw new Error("no part " + k);
    return parts[k];
  });
  fs.mkdirSync(path.dirname(a.out), { recursive: true });
  fs.writeFileSync(a.out + ".tmp", html);
  fs.renameSync(a.out + ".tmp", a.out);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
