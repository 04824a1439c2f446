// What the extension decides without the editor: the language server's
// settings, the assembler's command line, and the launch configuration
// that qvsim --dap gets. Owns no state; extension.js passes the settings in.
"use strict";

const { execFile } = require("child_process");
const path = require("path");

const DEFAULT_BUFFER = 72;
// The formatter's columns: setting, default, least value the server takes.
const FORMAT_COLUMNS = [["opcodeColumn", 8, 1], ["operandColumn", 14, 2], ["commentColumn", 32, 3]];

function wholeNumber(value, fallback, least) {
  return Number.isInteger(value) && value >= least && value <= 1000000 ? value : fallback;
}

// The server's options, read through get(key, default) from the qvasm
// section of the settings; the same object goes out as initializationOptions
// and with every workspace/didChangeConfiguration. A value the server would
// refuse is replaced by its default.
function serverSettings(get) {
  const format = {};
  for (const [key, fallback, least] of FORMAT_COLUMNS)
    format[key] = wholeNumber(get("format." + key, fallback), fallback, least);
  return {
    expand: get("expand", false) === true,
    bufferSize: wholeNumber(get("bufferSize", DEFAULT_BUFFER), DEFAULT_BUFFER, DEFAULT_BUFFER),
    inlayHints: get("inlayHints", true) !== false,
    format,
  };
}

// The object file qvasm writes without -o: a final "s" becomes "o", or
// ".qvo" is appended.
function objectName(source) {
  return source.endsWith("s") ? source.slice(0, -1) + "o" : source + ".qvo";
}

function assemblerArgs(source, settings) {
  const args = [];
  if (settings.expand) args.push("-x");
  if (settings.bufferSize !== DEFAULT_BUFFER) args.push("-b", String(settings.bufferSize));
  args.push("-o", objectName(source), source);
  return args;
}

// Runs qvasm on a source file, in the file's directory. Resolves to
// { ok, object, messages }: ok when the exit status is 0 (warnings allowed).
function assemble(qvasm, source, settings) {
  source = path.resolve(source);
  return new Promise((resolve) => {
    execFile(qvasm, assemblerArgs(source, settings), { cwd: path.dirname(source) },
      (error, stdout, stderr) => {
        let messages = String(stderr || "") + String(stdout || "");
        if (error && typeof error.code !== "number")
          messages = `cannot run ${qvasm}: ${error.message}\n` + messages;
        resolve({ ok: !error, object: objectName(source), messages });
      });
  });
}

// F5 with no launch.json brings an empty configuration: debug the open
// source file. Returns null when there is nothing to debug.
function fillLaunch(config, activeFile) {
  if (config && (config.type || config.request || config.name)) return config;
  if (!activeFile || !activeFile.endsWith(".qvs")) return null;
  return {
    type: "qvsim",
    request: "launch",
    name: "Assemble and debug the open file",
    source: activeFile,
    cwd: path.dirname(activeFile),
    stopOnEntry: false,
  };
}

// Assembles config.source when it is given, so that the launch runs its
// object. Resolves to { config } or { error, messages }.
async function prepareLaunch(config, settings, qvasm) {
  const out = Object.assign({}, config);
  let messages = "";
  if (out.source) {
    const result = await assemble(qvasm, out.source, settings);
    messages = result.messages;
    if (!result.ok)
      return { error: `qvasm found errors in ${path.basename(out.source)}; the program was not started`, messages };
    if (!out.program) out.program = result.object;
  }
  if (!out.program)
    return { error: "a qvsim launch needs program (an object file) or source (a .qvs file to assemble)", messages };
  return { config: out, messages };
}

module.exports = { serverSettings, objectName, assemblerArgs, assemble, fillLaunch, prepareLaunch, DEFAULT_BUFFER };
