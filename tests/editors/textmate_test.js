#!/usr/bin/env node
// Tests of the TextMate grammar of editors/vscode, tokenised as VS Code
// tokenises it (vscode-textmate on the Oniguruma engine, from the
// extension's node_modules).
//
// 1. Probes: the innermost scope at chosen places of highlight.qvs, the
//    places that vim_test.py checks, with the Vim group mapped to its scope.
// 2. Names: the operations, pseudo-operations, special registers and
//    predefined symbols that the grammar knows are the Vim syntax file's.
// 3. The same reading as Vim: where vim is installed, every character of
//    highlight.qvs and reading.qvs gets from the grammar the scope that
//    Vim's syntax group at it maps to.
//
// Exits 77 (skipped) when the npm packages are not installed (npm ci in
// editors/vscode installs them).
// Usage: node textmate_test.js [--vim PATH]
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const { spawnSync } = require("child_process");
const { createRequire } = require("module");

const HERE = __dirname;
const VSCODE = path.join(HERE, "..", "..", "editors", "vscode");
const GRAMMAR = path.join(VSCODE, "syntaxes", "qvasm.tmLanguage.json");
const VIM_SYNTAX = path.join(HERE, "..", "..", "editors", "vim", "syntax", "qvasm.vim");
const ROOT_SCOPE = "source.qvasm";

// Vim's syntax groups and the scopes the grammar gives the same text; the
// groups that Vim does not highlight (blanks, the lead) map to the root.
const SCOPE_OF_GROUP = {
  "": ROOT_SCOPE,
  qvasmLead: ROOT_SCOPE,
  qvasmStmtLead: ROOT_SCOPE,
  qvasmComment: "comment.line.qvasm",
  qvasmTrailComment: "comment.line.trailing.qvasm",
  qvasmStmtComment: "comment.line.statement.qvasm",
  qvasmTodo: "keyword.other.todo.qvasm",
  qvasmDirective: "meta.preprocessor.line.qvasm",
  qvasmOverlong: "invalid.illegal.overlong.qvasm",
  qvasmLabel: "entity.name.label.qvasm",
  qvasmStmtLabel: "entity.name.label.qvasm",
  qvasmLocalLabel: "entity.name.label.local.qvasm",
  qvasmStmtLocalLabel: "entity.name.label.local.qvasm",
  qvasmBadLabel: "invalid.illegal.label.qvasm",
  qvasmOpField: "invalid.illegal.operation.qvasm",
  qvasmOpcode: "keyword.other.operation.qvasm",
  qvasmPseudo: "keyword.control.directive.pseudo.qvasm",
  qvasmOperands: "meta.operands.qvasm",
  qvasmSeparator: "punctuation.separator.statement.qvasm",
  qvasmRegister: "variable.other.register.qvasm",
  qvasmSpecialReg: "variable.language.special-register.qvasm",
  qvasmNumber: "constant.numeric.decimal.qvasm",
  qvasmHex: "constant.numeric.hex.qvasm",
  qvasmString: "string.quoted.double.qvasm",
  qvasmChar: "constant.character.qvasm",
  qvasmLocalRef: "entity.name.label.local.reference.qvasm",
  qvasmLocation: "variable.language.location.qvasm",
  qvasmPredefined: "support.constant.predefined.qvasm",
};

// (line, text on that line, Vim group of its first character): vim_test.py's
// places, and a few that only a grammar of nested regions could get wrong.
const PROBES = [
  [1, "%", "qvasmComment"],
  [1, "TODO", "qvasmTodo"],
  [2, "#", "qvasmDirective"],
  [3, "Count", "qvasmLabel"],
  [3, "IS", "qvasmPseudo"],
  [3, "10", "qvasmNumber"],
  [3, "the loop", "qvasmTrailComment"],
  [4, "LOC", "qvasmPseudo"],
  [4, "Data_Segment", "qvasmPredefined"],
  [5, "GREG", "qvasmPseudo"],
  [5, "@", "qvasmLocation"],
  [6, '"a b', "qvasmString"],
  [6, "b;c", "qvasmString"],
  [6, "'x'", "qvasmChar"],
  [6, "#a", "qvasmHex"],
  [6, ",0", "qvasmOperands"],
  [6, "string,", "qvasmTrailComment"],
  [8, "Main", "qvasmLabel"],
  [8, "SET", "qvasmOpcode"],
  [8, "$1", "qvasmRegister"],
  [8, "Count", "qvasmOperands"],
  [8, "count", "qvasmTrailComment"],
  [9, "2H", "qvasmLocalLabel"],
  [9, ";", "qvasmSeparator"],
  [9, "PBP", "qvasmOpcode"],
  [9, "2B", "qvasmLocalRef"],
  [9, "two", "qvasmTrailComment"],
  [10, "rJ", "qvasmSpecialReg"],
  [10, "JMP", "qvasmOpcode"],
  [10, "1F", "qvasmLocalRef"],
  [11, "do", "qvasmOperands"],
  [11, "nothing", "qvasmTrailComment"],
  [12, "1H", "qvasmLocalLabel"],
  [12, ":Halt", "qvasmPredefined"],
  [13, "add", "qvasmOpField"],
  [13, "$1", "qvasmRegister"],
  [14, "A+B", "qvasmBadLabel"],
  [14, "IS", "qvasmBadLabel"],
  [15, "runs", "qvasmTrailComment"],
  [15, "end", "qvasmOverlong"],
];

function loadPackages() {
  const req = createRequire(path.join(VSCODE, "package.json"));
  try {
    return {
      textmate: req("vscode-textmate"),
      oniguruma: req("vscode-oniguruma"),
      wasm: req.resolve("vscode-oniguruma/release/onig.wasm"),
    };
  } catch (e) {
    return null;
  }
}

async function loadGrammar(pkgs) {
  const { textmate, oniguruma } = pkgs;
  await oniguruma.loadWASM(fs.readFileSync(pkgs.wasm).buffer);
  const registry = new textmate.Registry({
    onigLib: Promise.resolve({
      createOnigScanner: (sources) => new oniguruma.OnigScanner(sources),
      createOnigString: (text) => new oniguruma.OnigString(text),
    }),
    loadGrammar: async (scope) =>
      scope === ROOT_SCOPE
        ? textmate.parseRawGrammar(fs.readFileSync(GRAMMAR, "utf8"), GRAMMAR)
        : null,
  });
  return registry.loadGrammar(ROOT_SCOPE);
}

// The innermost scope of every character of every line.
function scopesOf(textmate, grammar, lines) {
  let stack = textmate.INITIAL;
  return lines.map((line) => {
    const result = grammar.tokenizeLine(line, stack);
    stack = result.ruleStack;
    const out = new Array(line.length).fill(ROOT_SCOPE);
    for (const t of result.tokens)
      for (let i = t.startIndex; i < Math.min(t.endIndex, line.length); i++)
        out[i] = t.scopes[t.scopes.length - 1];
    return out;
  });
}

function readLines(file) {
  const lines = fs.readFileSync(file, "utf8").split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  return lines;
}

function checkProbes(textmate, grammar) {
  const lines = readLines(path.join(HERE, "highlight.qvs"));
  const scopes = scopesOf(textmate, grammar, lines);
  const failures = [];
  for (const [line, text, group] of PROBES) {
    const col = lines[line - 1].indexOf(text);
    if (col < 0) {
      failures.push(`highlight.qvs line ${line} has no ${JSON.stringify(text)}`);
      continue;
    }
    const got = scopes[line - 1][col];
    if (got !== SCOPE_OF_GROUP[group])
      failures.push(`line ${line} at ${JSON.stringify(text)}: ${got}, expected ${SCOPE_OF_GROUP[group]} (Vim's ${group})`);
  }
  return failures;
}

// The words of a Vim keyword list, and those a grammar alternation names.
function vimKeywords(vim, group) {
  const m = vim.match(new RegExp(`syn keyword ${group} contained((?:.|\\n\\s*\\\\)*?)\\n(?!\\s*\\\\)`));
  return m ? m[1].replace(/\\/g, " ").split(/\s+/).filter(Boolean) : [];
}

function grammarWords(regex) {
  const m = regex.match(/\((?:\?:)?([A-Za-z0-9_|:]+)\)/g) || [];
  return m.map((g) => g.replace(/^\((\?:)?|\)$/g, "").split("|")).reduce((a, b) => a.concat(b), []);
}

function checkNames() {
  const vim = fs.readFileSync(VIM_SYNTAX, "utf8");
  const rep = JSON.parse(fs.readFileSync(GRAMMAR, "utf8")).repository;
  const ops = rep.operation.patterns;
  const terms = rep.terms.patterns;
  const byScope = (scope) => terms.find((p) => (p.name || p.captures[0].name) === scope).match;
  const predefined = (vim.match(/let s:predefined = \[([\s\S]*?)\]/) || ["", ""])[1]
    .match(/'[^']+'/g).map((w) => w.slice(1, -1));
  const sets = [
    ["operations", vimKeywords(vim, "qvasmOpcode"), grammarWords(ops[0].begin)],
    ["pseudo-operations", vimKeywords(vim, "qvasmPseudo"), grammarWords(ops[1].begin)],
    ["special registers", vimKeywords(vim, "qvasmSpecialReg"),
      grammarWords(byScope("variable.language.special-register.qvasm"))],
    ["predefined symbols", predefined, grammarWords(byScope("support.constant.predefined.qvasm"))],
  ];
  const failures = [];
  for (const [what, want, got] of sets) {
    const a = [...new Set(want)].sort(), b = [...new Set(got)].sort();
    if (a.length === 0) failures.push(`no ${what} found in the Vim syntax file`);
    const missing = a.filter((w) => !b.includes(w)), extra = b.filter((w) => !a.includes(w));
    if (missing.length || extra.length)
      failures.push(`${what}: missing ${missing.join(" ") || "none"}; not in Vim's ${extra.join(" ") || "none"}`);
  }
  return failures;
}

// Vim's syntax group at every byte of every line of the files.
function vimGroups(vim, files, work) {
  const script = path.join(work, "groups.vim");
  const out = path.join(work, "groups.txt");
  fs.writeFileSync(script, `syntax on
let out = []
for f in ${JSON.stringify(files)}
  execute 'edit ' . fnameescape(f)
  set filetype=qvasm
  for l in range(1, line('$'))
    let g = []
    for c in range(1, strlen(getline(l)))
      call add(g, synIDattr(synID(l, c, 1), 'name'))
    endfor
    call add(out, join(g, ','))
  endfor
  call add(out, '=')
endfor
call writefile(out, ${JSON.stringify(out)})
qall!
`);
  const run = spawnSync(vim, ["-Es", "-N", "-u", "NONE", "-i", "NONE", "--cmd",
    "set rtp^=" + path.resolve(HERE, "..", "..", "editors", "vim"), "--cmd", "set encoding=utf-8",
    "-S", script], { cwd: work, timeout: 60000, stdio: ["ignore", "pipe", "pipe"] });
  if (!fs.existsSync(out))
    throw new Error(`vim wrote no result (status ${run.status}): ${run.stderr}`);
  const result = [];
  let current = [];
  for (const row of fs.readFileSync(out, "utf8").split("\n").slice(0, -1)) {
    if (row === "=") {
      result.push(current);
      current = [];
    } else {
      current.push(row === "" ? [] : row.split(","));
    }
  }
  return result;
}

function checkAgainstVim(textmate, grammar, vim) {
  const files = ["highlight.qvs", "reading.qvs"].map((f) => path.join(HERE, f));
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "textmate-"));
  let groups;
  try {
    groups = vimGroups(vim, files, work);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  const failures = [];
  files.forEach((file, k) => {
    const lines = readLines(file);
    const scopes = scopesOf(textmate, grammar, lines);
    lines.forEach((line, i) => {
      // Vim counts bytes, the grammar UTF-16 units: the group of a
      // character is that of its first byte.
      let byte = 0, first = null;
      for (let c = 0; c < line.length; c++) {
        const group = (groups[k][i] || [])[byte] || "";
        const want = SCOPE_OF_GROUP[group];
        if (want === undefined) {
          failures.push(`${path.basename(file)}:${i + 1}: Vim's group ${group} has no scope`);
          return;
        }
        if (scopes[i][c] !== want && first === null)
          first = `${path.basename(file)}:${i + 1} column ${c + 1}: ${scopes[i][c]}, Vim's ${group || "none"} (${want})`;
        byte += Buffer.byteLength(String.fromCodePoint(line.codePointAt(c)));
        if (line.codePointAt(c) > 0xffff) c++;
      }
      if (first) failures.push(first + `\n      ${line}`);
    });
  });
  return failures;
}

function which(name) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const p = path.join(dir, name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch (e) { /* not here */ }
  }
  return null;
}

async function main() {
  const args = process.argv.slice(2);
  const vimArg = args.indexOf("--vim") >= 0 ? args[args.indexOf("--vim") + 1] : "vim";
  const pkgs = loadPackages();
  if (!pkgs) {
    console.log("SKIPPED: vscode-textmate and vscode-oniguruma are not installed (npm ci in editors/vscode)");
    return 77;
  }
  const grammar = await loadGrammar(pkgs);
  const vim = vimArg.includes("/") ? vimArg : which(vimArg);
  const checks = [
    ["probes", () => checkProbes(pkgs.textmate, grammar)],
    ["names", () => checkNames()],
  ];
  if (vim) checks.push(["same reading as vim", () => checkAgainstVim(pkgs.textmate, grammar, vim)]);
  else console.log("NOTE: vim is not installed; the grammar was not compared with it");
  let passed = 0, failed = 0;
  for (const [name, check] of checks) {
    const failures = check();
    if (failures.length) {
      failed++;
      console.log(`FAIL ${name}`);
      for (const f of failures) console.log("  " + f);
    } else {
      passed++;
      console.log(`ok ${name}`);
    }
  }
  console.log(`${passed} passed, ${failed} failed`);
  return failed ? 1 : 0;
}

main().then((status) => process.exit(status), (e) => {
  console.error(e);
  process.exit(1);
});
