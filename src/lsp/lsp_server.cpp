// The server's messages: the lifecycle (initialize, shutdown, exit), the
// configuration, document synchronisation, and the dispatch of requests to
// the replies. A request that is not understood gets an error response; a
// notification that is not understood is dropped; nothing a client sends
// ends the server but exit and the end of its input.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "lsp/lsp.h"

namespace {

// JSON-RPC and protocol error codes.
constexpr int PARSE_ERROR = -32700, INVALID_REQUEST = -32600, METHOD_NOT_FOUND = -32601,
              INVALID_PARAMS = -32602, INTERNAL_ERROR = -32603, SERVER_NOT_INITIALIZED = -32002, REQUEST_FAILED = -32803;

// Appends one framed reply to `out`; nothing is sent from here. The id goes back as it came, since
// the client matches replies by it.
void respond(std::string& out, const json& id, json result) {
  frame_write(out, {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

// The counterpart of `respond`: JSON-RPC wants either a result or an error in a reply, not both.
void fail(std::string& out, const json& id, int code, const std::string& message) {
  frame_write(out, {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

// There is no id, so the client sends no answer.
void notify(std::string& out, const char* method, json params) {
  frame_write(out, {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

// The value 0 to 15 of a hexadecimal digit in either case, or -1 for any other character, which
// `uri_path` uses as its test.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The file a file: URI names (the URI itself for any other scheme): what
// the messages call the source, and where line directives' names start from.
std::string uri_path(const std::string& uri) {
  if (uri.rfind("file://", 0) != 0) return uri;
  std::string path;
  std::size_t start = uri.find('/', 7);
  if (start == std::string::npos) return uri;
  for (std::size_t k = start; k < uri.size(); k++) {
    // An escape counts only with two hexadecimal digits after the '%'; otherwise the '%' is copied
    // as it stands. The extra step of 2 and the loop's own `k++` together pass the three
    // characters.
    if (uri[k] == '%' && k + 2 < uri.size() && hex_digit(uri[k + 1]) >= 0 && hex_digit(uri[k + 2]) >= 0) {
      path += static_cast<char>(hex_digit(uri[k + 1]) * 16 + hex_digit(uri[k + 2]));
      k += 2;
    } else {
      path += uri[k];
    }
  }
  return path;
}

// Turns an absolute path into a file: URI. Letters, digits and `/-._~` stay, and each other byte
// becomes '%' and two digits, so a space is written `%20`. The bytes are unsigned so that
// `isalnum` gets a valid argument and `%02X` prints just two digits, which with the '%' and the
// NUL fill `buf`.
std::string path_uri(const std::string& path) {
  std::string uri = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~", c)) {
      uri += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      uri += buf;
    }
  }
  return uri;
}

// Where a message names another file than the document: that file beside
// the document, for relatedInformation.
std::string named_uri(const LspDocument& d, const std::string& file) {
  if (file == d.path) return d.uri;
  if (!file.empty() && file[0] == '/') return path_uri(file);
  std::size_t slash = d.path.rfind('/');
  if (d.uri.rfind("file://", 0) != 0 || slash == std::string::npos) return d.uri;
  return path_uri(d.path.substr(0, slash + 1) + file);
}

// ------------------------------------------------------------ configuration

// Applies what `v` sets; unknown keys are left alone, a value of the wrong
// type is reported and ignored.
void configure(LspServer& s, const json& v, std::string& out) {
  if (!v.is_object()) return;
  // The settings may come bare or wrapped in a "qvasm" object; both forms are read alike.
  const json& c = v.contains("qvasm") && v["qvasm"].is_object() ? v["qvasm"] : v;
  // A missing key keeps the present value, so a client can send just the settings it wants
  // changed.
  auto flag = [&](const char* key, bool* to) {
    if (!c.contains(key)) return;
    if (c[key].is_boolean())
      *to = c[key].get<bool>();
    else
      lsp_log(out, 2, std::string("qvasm-lsp: ") + key + " must be true or false");
  };
  auto number = [&](const json& o, const char* key, int lo, int hi, int* to) {
    if (!o.contains(key)) return;
    // The value is compared as a `long long` before it is narrowed, so a number too large for an
    // `int` is refused instead of wrapping into the range. A fraction such as 8.0 is no integer
    // here.
    if (o[key].is_number_integer() && o[key].get<long long>() >= lo && o[key].get<long long>() <= hi)
      *to = static_cast<int>(o[key].get<long long>());
    else
      lsp_log(out, 2, "qvasm-lsp: " + std::string(key) + " must be a whole number from " +
                          std::to_string(lo) + " to " + std::to_string(hi));
  };
  flag("expand", &s.config.expand);
  flag("inlayHints", &s.config.inlay_hints);
  number(c, "bufferSize", 0, 1 << 20, &s.config.buffer_size);
  if (c.contains("format") && c["format"].is_object()) {
    const json& f = c["format"];
    LspFormatConfig& fc = s.config.format;
    number(f, "opcodeColumn", 1, 1000, &fc.opcode_column);
    number(f, "operandColumn", 2, 1000, &fc.operand_column);
    number(f, "commentColumn", 3, 1000, &fc.comment_column);
    if (f.contains("useTabs") && f["useTabs"].is_boolean()) fc.use_tabs = f["useTabs"].get<bool>();
  }
}

// What the client is told it may ask for. A provider named here needs its row in `DOC_REQUESTS`,
// or its requests end in METHOD_NOT_FOUND.
json capabilities() {
  json c = json::object();
  // Columns in positions count UTF-16 units, not bytes.
  c["positionEncoding"] = "utf-16";
  c["textDocumentSync"] = {{"openClose", true}, {"change", 2}};  // incremental
  for (const char* name : {"hoverProvider", "definitionProvider", "referencesProvider",
                           "documentHighlightProvider", "documentSymbolProvider", "inlayHintProvider",
                           "documentFormattingProvider", "documentRangeFormattingProvider"})
    c[name] = true;
  c["renameProvider"] = {{"prepareProvider", true}};
  c["completionProvider"] = json::object();
  return c;
}

// ------------------------------------------------------------ documents

void publish(LspServer& s, LspDocument& d, std::string& out) {
  // The analysis must come first, because `diagnostics_of` reads the messages it leaves in `d.a`.
  // The version tells the client which text the diagnostics belong to.
  analyze(s, d);
  notify(out, "textDocument/publishDiagnostics",
         {{"uri", d.uri}, {"version", d.version}, {"diagnostics", diagnostics_of(d)}});
}

// Null means that the document is not open. A missing or misshapen `textDocument.uri` throws
// instead, and `lsp_handle` turns that into an error.
LspDocument* find(LspServer& s, const json& params) {
  auto it = s.documents.find(params.at("textDocument").at("uri").get<std::string>());
  return it == s.documents.end() ? nullptr : &it->second;
}

// Opening a URI that is already open reuses its entry and replaces the text. Nothing is published
// here: that is left to the next request on the document or to `lsp_flush`.
void did_open(LspServer& s, const json& p) {
  // Every field is read before the document is made: bad ones make none.
  const json& t = p.at("textDocument");
  std::string uri = t.at("uri").get<std::string>();
  std::string text = t.at("text").get<std::string>();
  long long version = t.contains("version") ? json_int(t["version"]) : 0;
  LspDocument& d = s.documents[uri];
  d.uri = uri;
  d.path = uri_path(uri);
  d.version = version;
  doc_set_text(d, std::move(text));
}

void did_change(LspServer& s, const json& p, std::string& out) {
  LspDocument* d = find(s, p);
  if (!d) {
    // `find` has read this same path with `at`, so the unchecked `[]` is sure to meet an existing
    // key.
    lsp_log(out, 2, "qvasm-lsp: a change to a document that is not open: " +
                        p["textDocument"]["uri"].get<std::string>());
    return;
  }
  // The changes must be applied in the order given, as each range refers to the text left by the
  // one before. A change without a range replaces the whole text.
  for (const json& c : p.at("contentChanges")) {
    std::string text = c.at("text").get<std::string>();
    if (c.contains("range"))
      doc_edit(*d, c["range"], text);
    else
      doc_set_text(*d, std::move(text));
  }
  const json& t = p.at("textDocument");
  if (t.contains("version")) d->version = json_int(t["version"]);
}

void did_close(LspServer& s, const json& p, std::string& out) {
  auto it = s.documents.find(p.at("textDocument").at("uri").get<std::string>());
  if (it == s.documents.end()) return;
  // The empty list clears the diagnostics the client still shows. The entry's key and contents are
  // used here and in `doc_free`, so the erase has to be last.
  notify(out, "textDocument/publishDiagnostics", {{"uri", it->first}, {"diagnostics", json::array()}});
  doc_free(it->second);
  s.documents.erase(it);
}

void did_change_configuration(LspServer& s, const json& p, std::string& out) {
  if (p.contains("settings")) configure(s, p["settings"], out);
  // Settings such as `bufferSize` bear on the analysis, so every open document is marked for a new
  // one. The work itself waits for a request or `lsp_flush`.
  for (auto& [uri, d] : s.documents) d.dirty = true;
  // Sent only if the client declared support in `initialize`. The counter keeps the ids of the
  // server's own requests distinct; the reply carries no method, and `lsp_handle` drops it.
  if (s.inlay_refresh)
    frame_write(out, {{"jsonrpc", "2.0"}, {"id", "qvasm-lsp-" + std::to_string(s.next_request++)},
                      {"method", "workspace/inlayHint/refresh"}});
}

// ------------------------------------------------------------ requests

// A request on a document: its reply, or an error message in *error.
using DocRequest = json (*)(LspServer& s, LspDocument& d, const json& params, std::string* error);

// The handlers share the `DocRequest` signature so that one table can hold them; parameters they
// don't need are unnamed. A missing field makes `at` throw, which ends as INVALID_PARAMS.
json req_hover(LspServer&, LspDocument& d, const json& p, std::string*) {
  return hover(d, p.at("position"));
}
json req_definition(LspServer&, LspDocument& d, const json& p, std::string*) {
  return definition(d, p.at("position"));
}
json req_references(LspServer&, LspDocument& d, const json& p, std::string*) {
  // Without a context or its flag, the declaration is left out.
  bool declaration = p.contains("context") && p["context"].value("includeDeclaration", false);
  return references(d, p.at("position"), declaration);
}
json req_highlight(LspServer&, LspDocument& d, const json& p, std::string*) {
  return highlights(d, p.at("position"));
}
// Here a refusal is a text in `*error`, not an exception; `request` sends it as REQUEST_FAILED.
json req_prepare_rename(LspServer&, LspDocument& d, const json& p, std::string* error) {
  return prepare_rename(d, p.at("position"), error);
}
json req_rename(LspServer&, LspDocument& d, const json& p, std::string* error) {
  return rename(d, p.at("position"), p.at("newName").get<std::string>(), error);
}
json req_symbols(LspServer&, LspDocument& d, const json&, std::string*) {
  return document_symbols(d);
}
json req_completion(LspServer&, LspDocument& d, const json& p, std::string*) {
  return completion(d, p.at("position"));
}
json req_inlay(LspServer& s, LspDocument& d, const json& p, std::string*) {
  // With hints switched off the reply is an empty list and not an error. The capability is
  // announced regardless, so the setting can be turned on later without a new `initialize`.
  if (!s.config.inlay_hints) return json::array();
  return inlay_hints(d, p.at("range"));
}
json req_formatting(LspServer& s, LspDocument& d, const json& p, std::string* error) {
  // The null range stands for the whole document; `req_range_formatting` passes a range instead.
  return format_document(s, d, p.value("options", json::object()), nullptr, error);
}
json req_range_formatting(LspServer& s, LspDocument& d, const json& p, std::string* error) {
  json range = p.at("range");
  return format_document(s, d, p.value("options", json::object()), &range, error);
}

// One row of the dispatch table: the method's name as the client sends it, and the handler that
// answers it.
struct DocMethod {
  const char* method;
  DocRequest run;
};
// `request` searches these rows in turn after it has dealt with the lifecycle methods. All of them
// need an open document, which is found and analysed before the handler runs.
const DocMethod DOC_REQUESTS[] = {
    {"textDocument/hover", req_hover},
    {"textDocument/definition", req_definition},
    {"textDocument/references", req_references},
    {"textDocument/documentHighlight", req_highlight},
    {"textDocument/prepareRename", req_prepare_rename},
    {"textDocument/rename", req_rename},
    {"textDocument/documentSymbol", req_symbols},
    {"textDocument/completion", req_completion},
    {"textDocument/inlayHint", req_inlay},
    {"textDocument/formatting", req_formatting},
    {"textDocument/rangeFormatting", req_range_formatting},
};

void initialize(LspServer& s, const json& id, const json& p, std::string& out) {
  // A bad option makes `configure` write a log message ahead of the reply; the protocol allows
  // `window/logMessage` at that stage.
  if (p.contains("initializationOptions")) configure(s, p["initializationOptions"], out);
  if (p.contains("capabilities")) {
    const json& c = p["capabilities"];
    s.inlay_refresh = c.contains("workspace") && c["workspace"].is_object() &&
                      c["workspace"].contains("inlayHint") && c["workspace"]["inlayHint"].is_object() &&
                      c["workspace"]["inlayHint"].value("refreshSupport", false);
  }
  // The state changes only after the parameters have been read. If one of them throws, the server
  // remains LSP_NEW and the client may send `initialize` again.
  s.state = LSP_RUNNING;
  respond(out, id,
          {{"capabilities", capabilities()},
           {"serverInfo", {{"name", "qvasm-lsp"}, {"version", QVASM_VERSION}}}});
}

// Gives one reply on each path. `initialize` is tested before the state checks because it is the
// one request allowed in LSP_NEW; `shutdown` comes after them, so it is refused before
// `initialize` and when repeated.
void request(LspServer& s, const json& id, const std::string& method, const json& params,
             std::string& out) {
  if (method == "initialize") {
    if (s.state != LSP_NEW) return fail(out, id, INVALID_REQUEST, "initialize came twice");
    return initialize(s, id, params, out);
  }
  if (s.state == LSP_NEW) return fail(out, id, SERVER_NOT_INITIALIZED, "the first request must be initialize");
  if (s.state == LSP_SHUT_DOWN) return fail(out, id, INVALID_REQUEST, "the server is shutting down");
  if (method == "shutdown") {
    s.state = LSP_SHUT_DOWN;
    return respond(out, id, nullptr);
  }
  for (const DocMethod& m : DOC_REQUESTS) {
    if (method != m.method) continue;
    LspDocument* d = find(s, params);
    if (!d) return fail(out, id, INVALID_PARAMS, "the document is not open");
    // The handlers read the record of the last analysis, so a changed document is analysed first.
    // Its diagnostics therefore stand in `out` before the reply.
    if (d->dirty) publish(s, *d, out);
    std::string error;
    json result = m.run(s, *d, params, &error);
    // The text in `error` decides, whatever `result` holds. Nothing was written for this id
    // before, so a handler that throws still leads to a single reply.
    if (!error.empty()) return fail(out, id, REQUEST_FAILED, error);
    return respond(out, id, std::move(result));
  }
  fail(out, id, METHOD_NOT_FOUND, "unknown method " + method);
}

// `exit` is obeyed in any state, and its status is 0 only if `shutdown` came first. Names that
// match nothing fall off the end without a word, since a notification has no reply to carry an
// error.
void notification(LspServer& s, const std::string& method, const json& params, std::string& out) {
  if (method == "exit") {
    s.exit_status = s.state == LSP_SHUT_DOWN ? 0 : 1;
    s.state = LSP_EXITED;
    return;
  }
  if (s.state != LSP_RUNNING) return;  // before initialize, or after shutdown
  if (method == "textDocument/didOpen") return did_open(s, params);
  if (method == "textDocument/didChange") return did_change(s, params, out);
  if (method == "textDocument/didClose") return did_close(s, params, out);
  if (method == "workspace/didChangeConfiguration") return did_change_configuration(s, params, out);
}

}  // namespace

// `type` is the protocol's message type: 1 is an error, 2 a warning.
void lsp_log(std::string& out, int type, const std::string& text) {
  notify(out, "window/logMessage", {{"type", type}, {"message", text}});
}

// Entry for one parsed message. It checks the shape, separates requests from notifications by the
// presence of an id, and catches what the handlers throw, so that a bad message costs one error
// and not the server.
void lsp_handle(LspServer& s, const json& m, std::string& out) {
  if (s.state == LSP_EXITED) return;
  json id = m.is_object() && m.contains("id") ? m["id"] : json(nullptr);
  // JSON-RPC ids are strings or numbers. An id of another type is answered as null, yet the
  // message still counts as a request below, because that test asks only whether the key is there.
  if (!id.is_null() && !id.is_string() && !id.is_number_integer()) id = nullptr;
  if (!m.is_object() || (m.contains("method") && !m["method"].is_string())) {
    return fail(out, id, INVALID_REQUEST, "a message must be an object with a method name");
  }
  if (!m.contains("method") && !m.contains("id"))
    return fail(out, nullptr, INVALID_REQUEST, "a message needs a method or an id");
  if (!m.contains("method")) return;  // the reply to a request of ours
  std::string method = m["method"].get<std::string>();
  // Static, so that `params` can refer to it or to the message's own value without a copy.
  static const json no_params = json::object();
  const json& params = m.contains("params") ? m["params"] : no_params;
  bool is_request = m.contains("id");
  try {
    if (is_request)
      request(s, id, method, params, out);
    else
      notification(s, method, params, out);
  } catch (const std::exception& e) {
    // Parameters of the wrong shape, or else (memory, mostly) the server's
    // own failure: either way it goes on.
    bool params = dynamic_cast<const json::exception*>(&e) != nullptr;
    // An exception from the JSON library means the parameters did not have the expected shape; any
    // other is reported as internal. A request gets this as its reply, a notification as a log
    // message, having no id to answer.
    std::string what = std::string(params ? "bad parameters: " : "qvasm-lsp: ") + e.what();
    if (is_request)
      fail(out, id, params ? INVALID_PARAMS : INTERNAL_ERROR, what);
    else
      lsp_log(out, 1, "qvasm-lsp: " + method + ": " + what);
  }
}

void lsp_handle_body(LspServer& s, const std::string& body, std::string& out) {
  // The `false` turns exceptions off: text that is not JSON gives a discarded value. Its id cannot
  // be known, so the error goes out with a null one.
  json m = json::parse(body, nullptr, false);
  if (m.is_discarded()) return fail(out, nullptr, PARSE_ERROR, "a message that is no JSON");
  lsp_handle(s, m, out);
}

// Analyses and publishes each document still marked dirty. Called after a batch of messages, it
// lets several changes to one document share a single analysis.
void lsp_flush(LspServer& s, std::string& out) {
  if (s.state != LSP_RUNNING) return;
  for (auto& [uri, d] : s.documents)
    if (d.dirty) publish(s, d, out);
}

// Each document's own storage is released before the map drops the entries, and the server's
// object output goes last.
void lsp_free(LspServer& s) {
  for (auto& [uri, d] : s.documents) doc_free(d);
  s.documents.clear();
  out_free(s.object);
}

// ------------------------------------------------------------ diagnostics

json diagnostics_of(const LspDocument& d) {
  json out = json::array();
  for (const LspMessage& m : d.a.messages) {
    // Protocol severities: 1 is an error, 2 a warning and 3 information. Any kind not named here
    // counts as an error.
    int severity = m.kind == DIAG_WARNING ? 2 : m.kind == DIAG_PLAIN ? 3 : 1;
    json x = {{"range", doc_range(d, m.at)}, {"severity", severity}, {"source", "qvasm"},
              {"message", m.text}};
    json related = json::array();
    if (!m.file.empty() || m.named_line) {
      json start = {{"line", std::max(m.named_line - 1, 0)}, {"character", 0}};
      json there = {{"uri", named_uri(d, m.file)}, {"range", {{"start", start}, {"end", start}}}};
      std::string named = "\"" + m.file + "\", line " + std::to_string(m.named_line);
      related.push_back({{"location", there}, {"message", named}});
    }
    for (const LspSpan& r : m.related)
      related.push_back({{"location", location(d, r)}, {"message", "another reference"}});
    // The key is added only when there is something to relate, so plain messages go without it.
    if (!related.empty()) x["relatedInformation"] = std::move(related);
    out.push_back(std::move(x));
  }
  return out;
}
