// The VS Code extension for qvasm sources: starts the qvasm-lsp language
// server for qvasm documents, contributes the qvsim debugger (qvsim --dap,
// assembling the source first) and a command that assembles the open file.
// The grammar and the language configuration are declared in package.json.
// State: the running client and the output channel, both made in activate.
"use strict";

const vscode = require("vscode");
const { LanguageClient, TransportKind } = require("vscode-languageclient/node");
const launch = require("./launch");

const DEBUG_TYPE = "qvsim";
let client = null;
let output = null;

function setting(key, fallback) {
  return vscode.workspace.getConfiguration("qvasm").get(key, fallback);
}

function serverSettings() {
  return launch.serverSettings(setting);
}

function newClient() {
  const serverOptions = {
    command: setting("server.path", "qvasm-lsp"),
    transport: TransportKind.stdio,
  };
  const clientOptions = {
    documentSelector: [{ language: "qvasm" }],
    initializationOptions: serverSettings(),
    outputChannelName: "qvasm language server",
  };
  // The id "qvasm" makes qvasm.trace.server the trace setting.
  return new LanguageClient("qvasm", "qvasm language server", serverOptions, clientOptions);
}

async function startClient() {
  client = newClient();
  try {
    await client.start();
  } catch (e) {
    vscode.window.showErrorMessage(
      `The qvasm language server (${setting("server.path", "qvasm-lsp")}) did not start: ${e.message || e}. ` +
      "Set qvasm.server.path to the qvasm-lsp program.");
  }
}

async function stopClient() {
  const old = client;
  client = null;
  if (old) {
    try {
      await old.stop();
    } catch (e) {
      // A server that never started has nothing to stop.
    }
  }
}

async function configurationChanged(event) {
  if (!event.affectsConfiguration("qvasm")) return;
  if (event.affectsConfiguration("qvasm.server.path")) {
    await stopClient();
    await startClient();
  } else if (client) {
    await client.sendNotification("workspace/didChangeConfiguration", { settings: serverSettings() });
  }
}

function activeSource() {
  const editor = vscode.window.activeTextEditor;
  return editor && editor.document.languageId === "qvasm" && editor.document.uri.scheme === "file"
    ? editor.document : null;
}

// Writes the document of a source file, when one is open with changes, so
// that the assembler reads what the editor shows.
async function saveSource(file) {
  const doc = vscode.workspace.textDocuments.find((d) => d.uri.scheme === "file" && d.fileName === file);
  if (doc && doc.isDirty) await doc.save();
}

function report(messages) {
  if (!messages) return;
  output.append(messages);
}

async function assembleCommand() {
  const doc = activeSource();
  if (!doc) {
    vscode.window.showErrorMessage("Open a qvasm source file (.qvs) saved on disk to assemble it.");
    return undefined;
  }
  await saveSource(doc.fileName);
  const result = await launch.assemble(setting("assembler.path", "qvasm"), doc.fileName, serverSettings());
  report(result.messages);
  if (result.ok) vscode.window.showInformationMessage(`Assembled ${result.object}`);
  else {
    output.show(true);
    vscode.window.showErrorMessage(`qvasm found errors in ${doc.fileName}`);
  }
  return result;
}

const debugConfigurations = {
  provideDebugConfigurations() {
    // The initial configuration of package.json, for a new launch.json.
    return [{
      type: DEBUG_TYPE,
      request: "launch",
      name: "Assemble and debug the open file",
      source: "${file}",
      cwd: "${fileDirname}",
      stopOnEntry: false,
    }];
  },
  resolveDebugConfiguration(folder, config) {
    const doc = activeSource();
    const filled = launch.fillLaunch(config, doc ? doc.fileName : null);
    if (!filled) {
      vscode.window.showErrorMessage("Open a .qvs file to debug it, or give program in launch.json.");
      return undefined;
    }
    return filled;
  },
  async resolveDebugConfigurationWithSubstitutedVariables(folder, config) {
    if (config.source) await saveSource(config.source);
    const result = await launch.prepareLaunch(config, serverSettings(), setting("assembler.path", "qvasm"));
    report(result.messages);
    if (result.error) {
      output.show(true);
      vscode.window.showErrorMessage(result.error);
      return undefined;  // no launch, and no launch.json opened
    }
    return result.config;
  },
};

const debugAdapters = {
  createDebugAdapterDescriptor() {
    return new vscode.DebugAdapterExecutable(setting("simulator.path", "qvsim"), ["--dap"]);
  },
};

async function activate(context) {
  output = vscode.window.createOutputChannel("qvasm");
  context.subscriptions.push(
    output,
    vscode.commands.registerCommand("qvasm.assemble", assembleCommand),
    vscode.commands.registerCommand("qvasm.restartServer", async () => {
      await stopClient();
      await startClient();
    }),
    vscode.workspace.onDidChangeConfiguration(configurationChanged),
    vscode.debug.registerDebugConfigurationProvider(DEBUG_TYPE, debugConfigurations),
    vscode.debug.registerDebugAdapterDescriptorFactory(DEBUG_TYPE, debugAdapters));
  await startClient();
}

function deactivate() {
  return stopClient();
}

module.exports = { activate, deactivate };
