#!/usr/bin/env python3
"""Packs the VS Code extension into a .vsix, the zip file that
`code --install-extension FILE.vsix` installs.

The client and the language-client library it uses are bundled by esbuild
(from the extension's node_modules: npm ci in editors/vscode) into
extension/dist/extension.js, which needs nothing but the editor's own
`vscode` module; the licences of the bundled packages go beside it in
ThirdPartyNotices.txt. The zip holds the manifest files the format wants
([Content_Types].xml, extension.vsixmanifest) and the extension's files
under extension/, in a fixed order with fixed times, so that the same
sources give the same bytes.

Usage: pack_vsix.py --out FILE.vsix [--work DIR] [--esbuild PATH]
Exits 2 when esbuild is not installed.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import zipfile
from xml.sax.saxutils import escape, quoteattr

HERE = os.path.dirname(os.path.abspath(__file__))
# The extension's own files, as they go into extension/.
FILES = ["package.json", "language-configuration.json", "syntaxes/qvasm.tmLanguage.json", "README.md"]
BUNDLE = "dist/extension.js"
NOTICES = "ThirdPartyNotices.txt"

CONTENT_TYPES = """<?xml version="1.0" encoding="utf-8"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
<Default Extension=".js" ContentType="application/javascript"/>
<Default Extension=".json" ContentType="application/json"/>
<Default Extension=".md" ContentType="text/markdown"/>
<Default Extension=".txt" ContentType="text/plain"/>
<Default Extension=".vsixmanifest" ContentType="text/xml"/>
</Types>
"""


def manifest(pkg):
    def prop(name, value):
        return f'      <Property Id="Microsoft.VisualStudio.Code.{name}" Value={quoteattr(value)} />\n'
    return (
        '<?xml version="1.0" encoding="utf-8"?>\n'
        '<PackageManifest Version="2.0.0" xmlns="http://schemas.microsoft.com/developer/vsx-schema/2011"'
        ' xmlns:d="http://schemas.microsoft.com/developer/vsx-schema-design/2011">\n'
        "  <Metadata>\n"
        f'    <Identity Language="en-US" Id={quoteattr(pkg["name"])} Version={quoteattr(pkg["version"])}'
        f' Publisher={quoteattr(pkg["publisher"])} />\n'
        f"    <DisplayName>{escape(pkg['displayName'])}</DisplayName>\n"
        f'    <Description xml:space="preserve">{escape(pkg["description"])}</Description>\n'
        f"    <Tags>{escape(','.join(['qvasm', 'assembly', 'debuggers']))}</Tags>\n"
        f"    <Categories>{escape(','.join(pkg['categories']))}</Categories>\n"
        "    <GalleryFlags>Public</GalleryFlags>\n"
        "    <Properties>\n"
        + prop("Engine", pkg["engines"]["vscode"])
        + prop("ExtensionDependencies", "")
        + prop("ExtensionPack", "")
        + prop("ExtensionKind", "workspace")
        + prop("LocalizedLanguages", "")
        + "    </Properties>\n"
        "  </Metadata>\n"
        "  <Installation>\n"
        '    <InstallationTarget Id="Microsoft.VisualStudio.Code" />\n'
        "  </Installation>\n"
        "  <Dependencies />\n"
        "  <Assets>\n"
        '    <Asset Type="Microsoft.VisualStudio.Code.Manifest" Path="extension/package.json" Addressable="true" />\n'
        '    <Asset Type="Microsoft.VisualStudio.Services.Content.Details" Path="extension/README.md" Addressable="true" />\n'
        "  </Assets>\n"
        "</PackageManifest>\n")


def bundle(esbuild, work):
    """Bundles src/extension.js; returns the bundle and the package
    directories (under node_modules) whose code went into it."""
    out = os.path.join(work, "extension.js")
    meta = os.path.join(work, "meta.json")
    run = subprocess.run([esbuild, os.path.join(HERE, "src", "extension.js"), "--bundle", "--platform=node",
                          "--format=cjs", "--target=node18", "--external:vscode", "--legal-comments=eof",
                          "--log-level=warning", f"--outfile={out}", f"--metafile={meta}"],
                         cwd=HERE, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"esbuild failed:\n{run.stderr}")
    packages = set()
    for name in json.load(open(meta, encoding="utf-8"))["inputs"]:
        parts = name.replace("\\", "/").split("/")
        if "node_modules" in parts:
            i = len(parts) - 1 - parts[::-1].index("node_modules")
            packages.add("/".join(parts[:i + (3 if parts[i + 1].startswith("@") else 2)]))
    with open(out, "rb") as f:
        return f.read(), sorted(packages)


def notices(packages):
    text = ("The extension's dist/extension.js bundles the following packages; each one's\n"
            "licence follows.\n")
    for rel in packages:
        d = os.path.join(HERE, rel)
        pkg = json.load(open(os.path.join(d, "package.json"), encoding="utf-8"))
        licences = sorted(f for f in os.listdir(d) if f.upper().startswith(("LICENSE", "LICENCE", "COPYING")))
        if not licences:
            sys.exit(f"{rel} has no licence file to carry along")
        text += f"\n{'=' * 72}\n{pkg['name']} {pkg['version']} ({pkg.get('license', 'see below')})\n{'=' * 72}\n\n"
        for name in licences:
            text += open(os.path.join(d, name), encoding="utf-8").read().rstrip() + "\n"
    return text.encode()


def write_zip(path, entries):
    tmp = path + ".tmp"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            z.writestr(info, data)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--work", help="a directory for the bundle (default: a temporary one)")
    parser.add_argument("--esbuild", default=os.path.join(HERE, "node_modules", ".bin", "esbuild"))
    args = parser.parse_args()
    if not os.path.exists(args.esbuild):
        print(f"{args.esbuild} is not installed: run npm ci in {HERE}", file=sys.stderr)
        return 2
    pkg = json.load(open(os.path.join(HERE, "package.json"), encoding="utf-8"))
    with tempfile.TemporaryDirectory() as tmp:
        work = args.work or tmp
        os.makedirs(work, exist_ok=True)
        code, packages = bundle(args.esbuild, work)
    entries = [("[Content_Types].xml", CONTENT_TYPES.encode()), ("extension.vsixmanifest", manifest(pkg).encode())]
    for name in FILES:
        with open(os.path.join(HERE, name), "rb") as f:
            entries.append(("extension/" + name, f.read()))
    entries.append(("extension/" + BUNDLE, code))
    entries.append(("extension/" + NOTICES, notices(packages)))
    write_zip(os.path.abspath(args.out), entries)
    return 0


if __name__ == "__main__":
    sys.exit(main())
