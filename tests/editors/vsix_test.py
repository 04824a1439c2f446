#!/usr/bin/env python3
"""Packs the VS Code extension (editors/vscode/pack_vsix.py) into a scratch
directory, twice, and checks the .vsix:

- the same sources give the same bytes, of the project's version;
- its entries: the two manifest files of the format and the extension's
  files, each with a content type; the manifest names the extension,
  version, publisher and engine of package.json and only assets it holds;
- extension/package.json is the source's, and every file it names (main,
  grammar, language configuration) is in the package;
- the bundle needs nothing that the editor does not give: no require but
  `vscode` and node's own modules, and it loads in node (with a stand-in
  for `vscode`) to export activate and deactivate;
- the licences of the bundled packages are carried along.

Exits 77 (skipped) when node or the extension's npm packages are not
installed (npm ci in editors/vscode).
Usage: vsix_test.py [--node PATH] [--version VERSION]
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
VSCODE = os.path.join(HERE, "..", "..", "editors", "vscode")
NS = {"v": "http://schemas.microsoft.com/developer/vsx-schema/2011"}

# Loads the bundle with a stand-in for every name of the editor's module,
# and lists what it asks node for.
LOADER = r"""
const Module = require("module");
const asked = new Set();
const stub = new Proxy(function () {}, { get: (t, k) => k === "__esModule" ? false : stub,
  apply: () => stub, construct: () => stub });
const load = Module._load;
Module._load = function (request, parent, isMain) {
  asked.add(request);
  return request === "vscode" ? stub : load.call(this, request, parent, isMain);
};
const ext = require(process.argv[1]);
asked.delete(process.argv[1]);
console.log(JSON.stringify({ asked: [...asked], activate: typeof ext.activate, deactivate: typeof ext.deactivate,
  builtins: Module.builtinModules }));
"""


def pack(out):
    return subprocess.run([sys.executable, os.path.join(VSCODE, "pack_vsix.py"), "--out", out],
                          capture_output=True, text=True)


def check(node, work, version):
    failures = []
    first, second = os.path.join(work, "a.vsix"), os.path.join(work, "b.vsix")
    for out in (first, second):
        run = pack(out)
        if run.returncode != 0:
            return [f"pack_vsix.py failed: {run.stderr}"]
    if open(first, "rb").read() != open(second, "rb").read():
        failures.append("two packings of the same sources differ")

    pkg_source = open(os.path.join(VSCODE, "package.json"), "rb").read()
    pkg = json.loads(pkg_source)
    if version and pkg["version"] != version:
        failures.append(f"package.json has version {pkg['version']}, the project {version}")
    with zipfile.ZipFile(first) as z:
        names = z.namelist()
        files = {n: z.read(n) for n in names}
    want = ["[Content_Types].xml", "extension.vsixmanifest", "extension/package.json",
            "extension/language-configuration.json", "extension/syntaxes/qvasm.tmLanguage.json",
            "extension/README.md", "extension/dist/extension.js", "extension/ThirdPartyNotices.txt"]
    if sorted(names) != sorted(want):
        failures.append(f"entries {sorted(names)}, expected {sorted(want)}")

    types = ET.fromstring(files.get("[Content_Types].xml", b"<x/>"))
    known = {d.get("Extension") for d in types}
    for n in names:
        ext = os.path.splitext(n)[1]
        if ext and ext not in known and not n.startswith("["):
            failures.append(f"{n}: no content type for {ext}")

    manifest = ET.fromstring(files.get("extension.vsixmanifest", b"<x/>"))
    ident = manifest.find("v:Metadata/v:Identity", NS)
    got = None if ident is None else (ident.get("Id"), ident.get("Version"), ident.get("Publisher"))
    if got != (pkg["name"], pkg["version"], pkg["publisher"]):
        failures.append(f"manifest identity {got}, package.json {pkg['name'], pkg['version'], pkg['publisher']}")
    engine = manifest.find("v:Metadata/v:Properties/v:Property[@Id='Microsoft.VisualStudio.Code.Engine']", NS)
    if engine is None or engine.get("Value") != pkg["engines"]["vscode"]:
        failures.append("the manifest's engine is not package.json's")
    for asset in manifest.findall("v:Assets/v:Asset", NS):
        if asset.get("Path") not in files:
            failures.append(f"the manifest's asset {asset.get('Path')} is not in the package")

    if files.get("extension/package.json") != pkg_source:
        failures.append("extension/package.json is not the source's")
    c = pkg["contributes"]
    for rel in [pkg["main"]] + [g["path"] for g in c["grammars"]] + [l["configuration"] for l in c["languages"]]:
        if "extension/" + os.path.normpath(rel) not in files:
            failures.append(f"package.json names {rel}, which is not in the package")

    bundle = os.path.join(work, "extension.js")
    with open(bundle, "wb") as f:
        f.write(files.get("extension/dist/extension.js", b""))
    run = subprocess.run([node, "-e", LOADER, bundle], capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        failures.append(f"the bundle does not load: {run.stderr.strip()[:2000]}")
    else:
        loaded = json.loads(run.stdout)
        builtins = set(loaded["builtins"])
        static = set(re.findall(r"""\brequire\(["']([^"']+)["']\)""", files["extension/dist/extension.js"].decode()))
        for name in sorted(static | set(loaded["asked"])):
            bare = name[5:] if name.startswith("node:") else name
            if name != "vscode" and bare not in builtins:
                failures.append(f"the bundle requires {name}, which the editor does not give")
        if (loaded["activate"], loaded["deactivate"]) != ("function", "function"):
            failures.append(f"the bundle exports activate {loaded['activate']}, deactivate {loaded['deactivate']}")

    notices = files.get("extension/ThirdPartyNotices.txt", b"").decode()
    for name in ("vscode-languageclient", "vscode-jsonrpc", "vscode-languageserver-protocol"):
        if not re.search(rf"^{re.escape(name)} \S+ \(", notices, re.M):
            failures.append(f"ThirdPartyNotices.txt carries no licence of {name}")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--node", default="node")
    parser.add_argument("--version", help="the project's version, which the extension must have")
    args = parser.parse_args()
    node = shutil.which(args.node)
    if not node:
        print("SKIPPED: node is not installed")
        return 77
    if not os.path.exists(os.path.join(VSCODE, "node_modules", ".bin", "esbuild")):
        print("SKIPPED: the extension's npm packages are not installed (npm ci in editors/vscode)")
        return 77
    with tempfile.TemporaryDirectory() as work:
        failures = check(node, work, args.version)
    for f in failures:
        print("FAIL " + f)
    if not failures:
        print("ok vsix")
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
