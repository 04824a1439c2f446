// Runs assemblies through the playground's WebAssembly core under node, as
// the page calls it (web/src/core.js), for wasm_e2e.py: one JSON request a
// line on standard input, one JSON answer a line on standard output.
//
//   node core_batch.mjs CORE.js
//
// Request: {"source": BASE64, "name": "t.qvs", "expand": false, "buffer": 0,
// "views": BITS, "listing": true, "tex": true}. Answer: {"status", "errors", "object", "listing", "tex",
// "view", "view_errors", "view_status"}, the bytes in base64.
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { makeCore } = await import(path.join(here, "..", "..", "web", "src", "core.js"));

const corePath = path.resolve(process.argv[2] || "");
if (!process.argv[2] || !fs.existsSync(corePath)) {
  console.error("usage: node core_batch.mjs CORE.js (the qvcore.wasm beside it)");
  process.exit(2);
}
const createQvCore = createRequire(import.meta.url)(corePath);
const wasmBinary = fs.readFileSync(corePath.replace(/\.js$/, ".wasm"));
const core = makeCore(await createQvCore({ wasmBinary, print() {}, printErr() {} }));

const b64 = (bytes) => Buffer.from(bytes).toString("base64");
const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of lines) {
  if (!line.trim()) continue;
  const q = JSON.parse(line);
  const a = core.assemble(Buffer.from(q.source, "base64"),
    { name: q.name, expand: q.expand, buffer: q.buffer, listing: q.listing, tex: q.tex });
  const v = core.viewBytes(q.views);
  process.stdout.write(JSON.stringify({
    status: a.status, errors: b64(a.errors()), object: b64(a.object()), listing: b64(a.listing()),
    tex: b64(a.tex()), view: b64(v.text), view_errors: b64(v.errors), view_status: v.status,
  }) + "\n");
}
