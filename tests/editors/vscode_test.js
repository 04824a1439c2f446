#!/usr/bin/env node
// Tests of the VS Code extension in editors/vscode, run by node with
// stand-ins for the editor's API and for the language client, so that no
// editor is needed:
//
// 1. package.json against the code: the commands it contributes are the
//    ones registered, the debugger type is the one served, every setting the
//    code reads is declared with the default the code assumes, and the
//    initial launch configuration is the one the provider gives.
// 2. The language client: qvasm-lsp (or qvasm.server.path) started with the
//    settings as initializationOptions; a change of a setting sent as
//    workspace/didChangeConfiguration, a change of the path restarting it.
// 3. The debugger: qvsim --dap as the adapter; F5 without launch.json
//    debugs the open .qvs; a launch with source assembles it with the real
//    qvasm (-x and -b from the settings), stops on errors with qvasm's
//    messages, and the configuration it gives starts the real qvsim --dap,
//    which runs the program to its end.
// 4. The "Assemble the open file" command.
//
// Usage: node vscode_test.js --qvasm PATH --qvsim PATH
"use strict";

const assert = require("assert");
const fs = require("fs");
const os = require("os");
const path = require("path");
const Module = require("module");
const { spawn } = require("child_process");

const EXT = path.join(__dirname, "..", "..", "editors", "vscode");
const PKG = JSON.parse(fs.readFileSync(path.join(EXT, "package.json"), "utf8"));

// ------------------------------------------------------------ stand-ins

function makeEditor() {
  const ed = {
    settings: {},            // "qvasm.<key>" -> value
    read: new Map(),         // key -> the fallback the code passed
    commands: new Map(),
    providers: new Map(),
    factories: new Map(),
    configListeners: [],
    messages: [],            // [kind, text]
    output: "",
    activeTextEditor: undefined,
    textDocuments: [],
    clients: [],
  };
  class DebugAdapterExecutable {
    constructor(command, args) {
      this.command = command;
      this.args = args;
    }
  }
  const disposable = { dispose() {} };
  ed.vscode = {
    DebugAdapterExecutable,
    workspace: {
      getConfiguration(section) {
        assert.strictEqual(section, "qvasm");
        return {
          get(key, fallback) {
            ed.read.set(key, fallback);
            const v = ed.settings["qvasm." + key];
            return v === undefined ? fallback : v;
          },
        };
      },
      onDidChangeConfiguration(fn) {
        ed.configListeners.push(fn);
        return disposable;
      },
      get textDocuments() {
        return ed.textDocuments;
      },
    },
    window: {
      get activeTextEditor() {
        return ed.activeTextEditor;
      },
      createOutputChannel() {
        return { append: (t) => { ed.output += t; }, show() {}, dispose() {} };
      },
      showErrorMessage: (t) => ed.messages.push(["error", t]),
      showInformationMessage: (t) => ed.messages.push(["info", t]),
    },
    commands: {
      registerCommand(id, fn) {
        ed.commands.set(id, fn);
        return disposable;
      },
    },
    debug: {
      registerDebugConfigurationProvider(type, p) {
        ed.providers.set(type, p);
        return disposable;
      },
      registerDebugAdapterDescriptorFactory(type, f) {
        ed.factories.set(type, f);
        return disposable;
      },
    },
  };
  class LanguageClient {
    constructor(id, name, serverOptions, clientOptions) {
      Object.assign(this, { id, name, serverOptions, clientOptions, started: false, stopped: false, sent: [] });
      ed.clients.push(this);
    }
    async start() { this.started = true; }
    async stop() { this.stopped = true; }
    async sendNotification(method, params) { this.sent.push([method, params]); }
  }
  ed.languageclient = { LanguageClient, TransportKind: { stdio: 0 } };
  return ed;
}

function loadExtension(ed) {
  const load = Module._load;
  Module._load = function (request, parent, isMain) {
    if (request === "vscode") return ed.vscode;
    if (request === "vscode-languageclient/node") return ed.languageclient;
    return load.call(this, request, parent, isMain);
  };
  try {
    for (const k of Object.keys(require.cache))
      if (k.startsWith(path.join(EXT, "src"))) delete require.cache[k];
    return require(path.join(EXT, "src", "extension.js"));
  } finally {
    Module._load = load;
  }
}

function openDocument(ed, file) {
  const doc = {
    fileName: file, languageId: "qvasm", uri: { scheme: "file", fsPath: file },
    isDirty: false, async save() { this.isDirty = false; return true; },
  };
  ed.textDocuments = [doc];
  ed.activeTextEditor = { document: doc };
  return doc;
}

function changeSettings(ed, values) {
  Object.assign(ed.settings, values);
  const keys = Object.keys(values);
  const event = {
    affectsConfiguration: (s) => keys.some((k) => k === s || k.startsWith(s + ".")),
  };
  return Promise.all(ed.configListeners.map((fn) => fn(event)));
}

async function activated(settings) {
  const ed = makeEditor();
  Object.assign(ed.settings, settings || {});
  const ext = loadExtension(ed);
  await ext.activate({ subscriptions: [] });
  return { ed, ext };
}

// ------------------------------------------------------------ fixtures

const HELLO = `% Writes one line and stops.
        LOC   Data_Segment
        GREG  @
Text    BYTE  "hi there",#a,0
        LOC   #100
Main    LDA   $255,Text
        TRAP  0,Fputs,StdOut
        TRAP  0,Halt,0
`;
const BROKEN = `Main    JMP   Nowhere
        FOO   $1
        TRAP  0,Halt,0
`;
// A load that no global register reaches: an error unless -x.
const FAR = `        LOC   Data_Segment
Far     OCTA  1
        LOC   #100
Main    LDO   $1,Far
        TRAP  0,Halt,0
`;
// A line longer than the default buffer: a warning unless -b is larger.
const LONG = `Main    TRAP  0,Halt,0          ${"a long comment ".repeat(6)}
`;

function write(dir, name, text) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, text);
  return file;
}

// ------------------------------------------------------------ the checks

async function checkManifest() {
  const { ed } = await activated();
  const c = PKG.contributes;
  const declared = c.commands.map((x) => x.command).sort();
  assert.deepStrictEqual([...ed.commands.keys()].sort(), declared, "registered commands");
  assert.deepStrictEqual(c.debuggers.map((d) => d.type), ["qvsim"]);
  assert.deepStrictEqual([...ed.providers.keys()], ["qvsim"], "configuration provider type");
  assert.deepStrictEqual([...ed.factories.keys()], ["qvsim"], "adapter factory type");
  assert.ok(c.breakpoints.some((b) => b.language === "qvasm"), "breakpoints in qvasm files");
  assert.deepStrictEqual(c.languages.map((l) => l.id), ["qvasm"]);
  assert.ok(c.languages[0].extensions.includes(".qvs"));
  for (const event of ["onLanguage:qvasm", "onDebugResolve:qvsim"])
    assert.ok(PKG.activationEvents.includes(event), `activation on ${event}`);
  const grammar = JSON.parse(fs.readFileSync(path.join(EXT, c.grammars[0].path), "utf8"));
  assert.strictEqual(grammar.scopeName, c.grammars[0].scopeName);
  JSON.parse(fs.readFileSync(path.join(EXT, c.languages[0].configuration), "utf8"));
  // Run the other code paths so that every setting they read is seen.
  await ed.factories.get("qvsim").createDebugAdapterDescriptor({});
  openDocument(ed, path.join(os.tmpdir(), "no-such-dir-for-qvasm", "x.qvs"));
  await ed.commands.get("qvasm.assemble")();
  const props = c.configuration.properties;
  for (const [key, fallback] of ed.read) {
    const decl = props["qvasm." + key];
    assert.ok(decl, `the code reads qvasm.${key}, which package.json does not declare`);
    assert.deepStrictEqual(decl.default, fallback, `default of qvasm.${key}`);
  }
  for (const key of Object.keys(props))
    if (key !== "qvasm.trace.server")  // the language client reads it
      assert.ok(ed.read.has(key.slice("qvasm.".length)), `${key} is declared but never read`);
  const provided = ed.providers.get("qvsim").provideDebugConfigurations();
  assert.deepStrictEqual(provided, c.debuggers[0].initialConfigurations, "initial configurations");
  for (const s of c.debuggers[0].configurationSnippets) {
    assert.strictEqual(s.body.type, "qvsim");
    assert.strictEqual(s.body.request, "launch");
  }
  const attrs = Object.keys(c.debuggers[0].configurationAttributes.launch.properties).sort();
  assert.deepStrictEqual(attrs, ["args", "cwd", "limit", "program", "source", "stdin", "stopOnEntry"]);
}

async function checkClient() {
  let { ed } = await activated();
  assert.strictEqual(ed.clients.length, 1);
  let c = ed.clients[0];
  assert.ok(c.started);
  assert.strictEqual(c.id, "qvasm");
  assert.strictEqual(c.serverOptions.command, "qvasm-lsp");
  assert.deepStrictEqual(c.clientOptions.documentSelector, [{ language: "qvasm" }]);
  const FORMAT = { opcodeColumn: 8, operandColumn: 14, commentColumn: 32 };
  assert.deepStrictEqual(c.clientOptions.initializationOptions,
    { expand: false, bufferSize: 72, inlayHints: true, format: FORMAT });

  ({ ed } = await activated({ "qvasm.server.path": "/opt/q/qvasm-lsp", "qvasm.expand": true,
    "qvasm.bufferSize": 200, "qvasm.inlayHints": false, "qvasm.format.operandColumn": 16 }));
  c = ed.clients[0];
  assert.strictEqual(c.serverOptions.command, "/opt/q/qvasm-lsp");
  assert.deepStrictEqual(c.clientOptions.initializationOptions,
    { expand: true, bufferSize: 200, inlayHints: false, format: Object.assign({}, FORMAT, { operandColumn: 16 }) });

  // Values the server would refuse fall back to the defaults.
  const refused = [
    ["bufferSize", [10, 71, 80.5, "wide", null], (o) => o.bufferSize, 72],
    ["format.commentColumn", [2, 0.5, "x", -1], (o) => o.format.commentColumn, 32],
    ["format.opcodeColumn", [0, true], (o) => o.format.opcodeColumn, 8],
  ];
  for (const [key, values, field, fallback] of refused)
    for (const bad of values) {
      ({ ed } = await activated({ ["qvasm." + key]: bad }));
      assert.strictEqual(field(ed.clients[0].clientOptions.initializationOptions), fallback, `${key} ${bad}`);
    }

  ({ ed } = await activated());
  c = ed.clients[0];
  await changeSettings(ed, { "qvasm.expand": true });
  assert.deepStrictEqual(c.sent, [["workspace/didChangeConfiguration",
    { settings: { expand: true, bufferSize: 72, inlayHints: true, format: FORMAT } }]]);
  await changeSettings(ed, { "editor.tabSize": 4 });
  assert.strictEqual(c.sent.length, 1, "a change outside qvasm is not sent");
  await changeSettings(ed, { "qvasm.server.path": "/elsewhere/qvasm-lsp" });
  assert.ok(c.stopped, "the old client is stopped");
  assert.strictEqual(ed.clients.length, 2);
  assert.strictEqual(ed.clients[1].serverOptions.command, "/elsewhere/qvasm-lsp");
  assert.ok(ed.clients[1].started);
  assert.strictEqual(ed.clients[1].clientOptions.initializationOptions.expand, true);
}

// A minimal client of the Debug Adapter Protocol: sends requests, collects
// every message until the adapter exits or the time is up.
function runAdapter(command, args, requests, timeoutMs) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ["pipe", "pipe", "pipe"] });
    const got = [];
    let buf = Buffer.alloc(0), stderr = "";
    const timer = setTimeout(() => {
      child.kill();
      reject(new Error(`the adapter did not finish; got ${JSON.stringify(got)} ${stderr}`));
    }, timeoutMs);
    child.stderr.on("data", (d) => { stderr += d; });
    child.stdout.on("data", (d) => {
      buf = Buffer.concat([buf, d]);
      for (;;) {
        const head = buf.indexOf("\r\n\r\n");
        if (head < 0) break;
        const m = /Content-Length: *(\d+)/i.exec(buf.slice(0, head).toString());
        const len = Number(m[1]);
        if (buf.length < head + 4 + len) break;
        const msg = JSON.parse(buf.slice(head + 4, head + 4 + len).toString());
        buf = buf.slice(head + 4 + len);
        got.push(msg);
        if (msg.type === "event" && msg.event === "terminated") {
          send({ command: "disconnect", arguments: {} });
          child.stdin.end();
        }
      }
    });
    child.on("error", reject);
    child.on("exit", () => {
      clearTimeout(timer);
      resolve(got);
    });
    let seq = 1;
    function send(r) {
      const body = JSON.stringify(Object.assign({ seq: seq++, type: "request" }, r));
      child.stdin.write(`Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
    }
    for (const r of requests) send(r);
  });
}

async function checkDebugger(qvasm, qvsim, work) {
  let { ed } = await activated({ "qvasm.simulator.path": qvsim });
  const provider = ed.providers.get("qvsim");
  const desc = ed.factories.get("qvsim").createDebugAdapterDescriptor({});
  assert.strictEqual(desc.command, qvsim);
  assert.deepStrictEqual(desc.args, ["--dap"]);

  // F5 with no launch.json: the open file, or a message when there is none.
  assert.strictEqual(provider.resolveDebugConfiguration(undefined, {}), undefined);
  assert.deepStrictEqual(ed.messages.map((m) => m[0]), ["error"]);
  const hello = write(work, "hello.qvs", HELLO);
  openDocument(ed, hello);
  const filled = provider.resolveDebugConfiguration(undefined, {});
  assert.deepStrictEqual(filled, { type: "qvsim", request: "launch", name: "Assemble and debug the open file",
    source: hello, cwd: work, stopOnEntry: false });
  const given = { type: "qvsim", request: "launch", name: "mine", program: "/x/y.qvo" };
  assert.strictEqual(provider.resolveDebugConfiguration(undefined, given), given, "a launch.json entry stays");

  // The source is assembled first, and its object runs under the adapter.
  ({ ed } = await activated({ "qvasm.assembler.path": qvasm, "qvasm.simulator.path": qvsim }));
  const doc = openDocument(ed, hello);
  doc.isDirty = true;
  const ready = await ed.providers.get("qvsim").resolveDebugConfigurationWithSubstitutedVariables(undefined, filled);
  assert.ok(!doc.isDirty, "the source is saved before it is assembled");
  assert.strictEqual(ready.program, path.join(work, "hello.qvo"));
  assert.ok(fs.existsSync(ready.program), "the object is written");
  const adapter = ed.factories.get("qvsim").createDebugAdapterDescriptor({});
  const got = await runAdapter(adapter.command, adapter.args, [
    { command: "initialize", arguments: { adapterID: "qvsim", linesStartAt1: true, columnsStartAt1: true } },
    { command: "launch", arguments: ready },
    { command: "configurationDone", arguments: {} },
  ], 20000);
  const failed = got.filter((m) => m.type === "response" && !m.success);
  assert.deepStrictEqual(failed, [], "every request succeeds");
  const out = got.filter((m) => m.event === "output" && m.body.category === "stdout").map((m) => m.body.output).join("");
  assert.strictEqual(out, "hi there\n");
  const exited = got.find((m) => m.event === "exited");
  assert.ok(exited && exited.body.exitCode === 0, `exited with 0: ${JSON.stringify(exited)}`);

  // Errors: no launch, qvasm's messages in the output.
  const broken = write(work, "broken.qvs", BROKEN);
  ed.messages = [];
  const none = await ed.providers.get("qvsim").resolveDebugConfigurationWithSubstitutedVariables(undefined,
    { type: "qvsim", request: "launch", name: "b", source: broken });
  assert.strictEqual(none, undefined);
  assert.strictEqual(ed.messages.length, 1);
  assert.ok(/errors in broken\.qvs/.test(ed.messages[0][1]), ed.messages[0][1]);
  assert.ok(ed.output.includes("unknown operation code `FOO'"), ed.output);
  assert.ok(ed.output.includes("undefined symbol: Nowhere"), ed.output);
  const nothing = await ed.providers.get("qvsim").resolveDebugConfigurationWithSubstitutedVariables(undefined,
    { type: "qvsim", request: "launch", name: "n" });
  assert.strictEqual(nothing, undefined, "neither program nor source");

  // The assembler's options follow the settings.
  const far = write(work, "far.qvs", FAR);
  const long = write(work, "long.qvs", LONG);
  const launchOf = (source) => ({ type: "qvsim", request: "launch", name: "s", source });
  const cases = [
    [{}, far, false, "no base address is close enough"],
    [{ "qvasm.expand": true }, far, true, null],
    [{}, long, true, "trailing characters of long input line have been dropped"],
    [{ "qvasm.bufferSize": 200 }, long, true, null],
  ];
  for (const [settings, source, ok, message] of cases) {
    ({ ed } = await activated(Object.assign({ "qvasm.assembler.path": qvasm }, settings)));
    const r = await ed.providers.get("qvsim").resolveDebugConfigurationWithSubstitutedVariables(undefined, launchOf(source));
    const what = `${path.basename(source)} with ${JSON.stringify(settings)}`;
    assert.strictEqual(r !== undefined, ok, `${what}: ${ed.output}`);
    if (message) assert.ok(ed.output.includes(message), `${what}: ${ed.output}`);
    else assert.strictEqual(ed.output, "", what);
  }

  // An assembler that cannot be run says so.
  ({ ed } = await activated({ "qvasm.assembler.path": path.join(work, "no-such-qvasm") }));
  assert.strictEqual(await ed.providers.get("qvsim").resolveDebugConfigurationWithSubstitutedVariables(undefined,
    launchOf(hello)), undefined);
  assert.ok(ed.output.startsWith("cannot run "), ed.output);
}

async function checkAssembleCommand(qvasm, work) {
  const { ed } = await activated({ "qvasm.assembler.path": qvasm });
  const source = write(work, "cmd.qvs", HELLO);
  await ed.commands.get("qvasm.assemble")();
  assert.deepStrictEqual(ed.messages.map((m) => m[0]), ["error"], "no open source: a message");
  openDocument(ed, source);
  const result = await ed.commands.get("qvasm.assemble")();
  assert.ok(result.ok);
  assert.ok(fs.existsSync(path.join(work, "cmd.qvo")));
  assert.deepStrictEqual(ed.messages[1], ["info", `Assembled ${path.join(work, "cmd.qvo")}`]);
}

async function main() {
  const args = process.argv.slice(2);
  const opt = (name) => {
    const i = args.indexOf(name);
    if (i < 0 || i + 1 >= args.length) throw new Error(`usage: vscode_test.js --qvasm PATH --qvsim PATH`);
    return path.resolve(args[i + 1]);
  };
  const qvasm = opt("--qvasm"), qvsim = opt("--qvsim");
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "vscode-test-"));
  const checks = [
    ["package.json against the code", () => checkManifest()],
    ["language client", () => checkClient()],
    ["debugger", () => checkDebugger(qvasm, qvsim, work)],
    ["assemble command", () => checkAssembleCommand(qvasm, work)],
  ];
  let passed = 0, failed = 0;
  try {
    for (const [name, check] of checks) {
      try {
        await check();
        passed++;
        console.log(`ok ${name}`);
      } catch (e) {
        failed++;
        console.log(`FAIL ${name}\n  ${String(e.stack || e).split("\n").slice(0, 6).join("\n  ")}`);
      }
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  return failed ? 1 : 0;
}

main().then((s) => process.exit(s), (e) => {
  console.error(e);
  process.exit(1);
});
