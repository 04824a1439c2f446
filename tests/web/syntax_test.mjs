// The playground's highlighting (web/src/syntax.js) against the Vim syntax
// file, which is the reading of a line that every editor of the project
// follows: its names are the Vim file's, and where vim is installed, every
// character of the fixtures gets the group that Vim gives it.
//
//   node syntax_test.mjs [--vim PATH]
//
// The fixtures: tests/editors/highlight.qvs and reading.qvs, shared with
// the other editors' tests, and syntax_extra.qvs here. Without vim only the
// names are checked, and the run says so (under CI it fails).
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { OPCODES, PREDEFINED, PSEUDO, SPECIAL, tokenizeLine } from "../../web/src/syntax.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..", "..");
const vimDir = path.join(root, "editors", "vim");
const vimSyntax = fs.readFileSync(path.join(vimDir, "syntax", "qvasm.vim"), "utf8");
const fixtures = [path.join(root, "tests", "editors", "highlight.qvs"),
  path.join(root, "tests", "editors", "reading.qvs"), path.join(here, "syntax_extra.qvs")];

let passed = 0, failed = 0;
function report(name, problems) {
  if (problems.length) {
    failed++;
    console.log("FAIL " + name + "\n  " + problems.slice(0, 20).join("\n  "));
  } else {
    passed++;
    console.log("ok " + name);
  }
}

// The words of a `syn keyword GROUP contained ...` statement and its
// continuation lines.
function vimKeywords(group) {
  const m = vimSyntax.match(new RegExp(`syn keyword ${group} contained((?:.|\\n\\s*\\\\)*)`));
  return new Set(m[1].replace(/\n\s*\\/g, " ").split(/\s+/).filter(Boolean));
}
function vimPredefined() {
  const list = vimSyntax.match(/let s:predefined = \[([\s\S]*?)\]/)[1];
  const names = [...list.matchAll(/'([^']+)'/g)].map((m) => m[1]);
  return new Set([...names, ...names.map((n) => ":" + n)]);
}
function sameSet(what, mine, vims) {
  const problems = [];
  for (const w of vims) if (!mine.has(w)) problems.push(`${what}: ${w} is missing`);
  for (const w of mine) if (!vims.has(w)) problems.push(`${what}: ${w} is not in the Vim file`);
  return problems;
}
report("the names are the Vim file's", [
  ...sameSet("operations", OPCODES, vimKeywords("qvasmOpcode")),
  ...sameSet("pseudo-operations", PSEUDO, vimKeywords("qvasmPseudo")),
  ...sameSet("special registers", SPECIAL, vimKeywords("qvasmSpecialReg")),
  ...sameSet("predefined symbols", PREDEFINED, vimPredefined()),
]);

// Vim's group at the first byte of every character: one line of
// comma-separated names per source line.
function vimGroups(vim, file, work) {
  const out = path.join(work, "groups.txt");
  const script = path.join(work, "groups.vim");
  fs.writeFileSync(script, `syntax on
edit ${file}
set filetype=qvasm
let out = []
for l in range(1, line('$'))
  let names = []
  for c in range(1, col([l, '$']) - 1)
    call add(names, synIDattr(synID(l, c, 1), 'name'))
  endfor
  call add(out, join(names, ','))
endfor
call writefile(out, '${out}')
qall!
`);
  const r = spawnSync(vim, ["-Es", "-N", "-u", "NONE", "-i", "NONE", "--cmd", "set rtp^=" + vimDir,
    "--cmd", "set encoding=utf-8", "-S", script], { cwd: work, encoding: "utf8", timeout: 60000 });
  if (!fs.existsSync(out)) throw new Error(`vim wrote nothing (status ${r.status}): ${r.stderr}`);
  return fs.readFileSync(out, "utf8").split("\n").slice(0, -1).map((l) => l.split(","));
}

// The group of each character by syntax.js, at its first byte.
function myGroups(line) {
  const groups = [];
  const tokens = tokenizeLine(line);
  for (let i = 0; i < line.length; i++) {
    const t = tokens.find(([from, to]) => from <= i && i < to);
    const c = line.codePointAt(i);
    const width = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    groups.push(t ? "qvasm" + t[2] : "");
    for (let k = 1; k < width; k++) groups.push(null);  // the character's other bytes
    if (c >= 0x10000) i++;
  }
  return groups;
}

const vim = (() => {
  const i = process.argv.indexOf("--vim");
  const name = i >= 0 ? process.argv[i + 1] : "vim";
  const r = spawnSync("sh", ["-c", 'command -v "$1"', "sh", name], { encoding: "utf8" });
  return r.status === 0 ? r.stdout.trim() : null;
})();
if (!vim) {
  console.log("SKIPPED: vim is not installed; only the names were checked");
  if (process.env.CI) failed++;
} else {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "qvasm-syntax-"));
  for (const file of fixtures) {
    const problems = [];
    const lines = fs.readFileSync(file, "utf8").split("\n");
    const theirs = vimGroups(vim, file, work);
    theirs.forEach((vimLine, k) => {
      const mine = myGroups(lines[k]);
      for (let b = 0; b < mine.length; b++) {
        const want = vimLine[b] ?? "";
        if (mine[b] !== null && mine[b] !== want) {
          problems.push(`line ${k + 1}, byte ${b + 1}: ${mine[b] || "no group"}, Vim has ${want || "no group"}`);
          break;  // one a line is enough to see it
        }
      }
    });
    report("every character of " + path.relative(root, file) + " as Vim reads it", problems);
  }
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
