"""A Language Server Protocol client over pipes, for the tests of qvasm-lsp.

    from client import Client
    c = Client(["build/qvasm-lsp"])
    c.initialize()
    c.open("file:///tmp/a.qvs", text)
    diags = c.diagnostics("file:///tmp/a.qvs")
    reply = c.request("textDocument/hover", {...})   # the result, or raises Error
    c.close()

A reader thread takes the server's messages apart as they come (each must
carry a correct Content-Length) and keeps them in order; every wait has a
time limit, so a server that hangs fails the test instead of stopping it.
"""

import json
import os
import queue
import subprocess
import threading
import time

TIMEOUT = 20


class Error(Exception):
    """An error response: .code and .message."""

    def __init__(self, code, message):
        super().__init__(f"{code}: {message}")
        self.code = code
        self.message = message


class Client:
    def __init__(self, argv, env=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.incoming = queue.Queue()
        self.kept = []  # messages taken off the queue but not yet wanted
        self.next_id = 1
        self.stderr = b""
        self.framing_errors = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._drain_stderr, daemon=True).start()

    # ---------------------------------------------------------------- wire

    def _read(self):
        out = self.proc.stdout
        while True:
            header = b""
            while not header.endswith(b"\r\n\r\n"):
                b = out.read(1)
                if not b:
                    self.incoming.put(None)
                    return
                header += b
            length = None
            for line in header.decode("ascii", "replace").split("\r\n"):
                if line.lower().startswith("content-length:"):
                    length = int(line.split(":", 1)[1])
            if length is None:
                self.framing_errors.append(header)
                continue
            body = out.read(length)
            try:
                self.incoming.put(json.loads(body.decode("utf-8")))
            except ValueError as e:
                self.framing_errors.append((body, str(e)))

    def _drain_stderr(self):
        for chunk in iter(lambda: self.proc.stderr.read(4096), b""):
            self.stderr += chunk

    def raw(self, data):
        """Bytes as they are, header or not."""
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, message):
        body = json.dumps(message).encode("utf-8")
        self.raw(b"Content-Length: %d\r\n\r\n" % len(body) + body)

    def notify(self, method, params=None):
        m = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            m["params"] = params
        self.send(m)

    def request_id(self, method, params=None):
        """Sends a request and returns its id without waiting."""
        i = self.next_id
        self.next_id += 1
        m = {"jsonrpc": "2.0", "id": i, "method": method}
        if params is not None:
            m["params"] = params
        self.send(m)
        return i

    # ---------------------------------------------------------------- waiting

    def _take(self, want, timeout):
        for k, m in enumerate(self.kept):
            if want(m):
                return self.kept.pop(k)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no such message from the server")
            try:
                m = self.incoming.get(timeout=left)
            except queue.Empty:
                raise TimeoutError("no such message from the server") from None
            if m is None:
                self.incoming.put(None)
                raise EOFError("the server closed its output")
            if want(m):
                return m
            self.kept.append(m)

    def response(self, i, timeout=TIMEOUT):
        """The whole response message to request i."""
        return self._take(lambda m: "method" not in m and m.get("id") == i, timeout)

    def result(self, i, timeout=TIMEOUT):
        m = self.response(i, timeout)
        if "error" in m:
            raise Error(m["error"]["code"], m["error"]["message"])
        return m["result"]

    def request(self, method, params=None, timeout=TIMEOUT):
        return self.result(self.request_id(method, params), timeout)

    def notification(self, method, want=lambda p: True, timeout=TIMEOUT):
        return self._take(lambda m: m.get("method") == method and "id" not in m and
                          want(m.get("params")), timeout)["params"]

    def notifications(self, method):
        """The notifications of that method received so far, taken."""
        while True:
            try:
                m = self.incoming.get_nowait()
            except queue.Empty:
                break
            if m is None:
                self.incoming.put(None)
                break
            self.kept.append(m)
        got = [m["params"] for m in self.kept if m.get("method") == method and "id" not in m]
        self.kept = [m for m in self.kept if not (m.get("method") == method and "id" not in m)]
        return got

    # ---------------------------------------------------------------- the protocol

    def initialize(self, options=None, capabilities=None):
        params = {"processId": os.getpid(), "rootUri": None,
                  "capabilities": capabilities or {}}
        if options is not None:
            params["initializationOptions"] = options
        reply = self.request("initialize", params)
        self.notify("initialized", {})
        return reply

    def open(self, uri, text, version=1):
        self.notify("textDocument/didOpen", {"textDocument": {
            "uri": uri, "languageId": "qvasm", "version": version, "text": text}})

    def change(self, uri, version, changes):
        self.notify("textDocument/didChange", {"textDocument": {"uri": uri, "version": version},
                                               "contentChanges": changes})

    def diagnostics(self, uri, version=None, timeout=TIMEOUT):
        """The next diagnostics published for uri (of that version, if given)."""
        return self.notification(
            "textDocument/publishDiagnostics",
            lambda p: p["uri"] == uri and (version is None or p.get("version") == version),
            timeout)["diagnostics"]

    def at(self, method, uri, line, character, **extra):
        params = {"textDocument": {"uri": uri}, "position": {"line": line, "character": character}}
        params.update(extra)
        return self.request(method, params)

    def shutdown(self):
        result = self.request("shutdown")
        self.notify("exit")
        return result

    def wait(self, timeout=TIMEOUT):
        """The exit status, once the server has ended."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0
