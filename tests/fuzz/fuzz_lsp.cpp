// libFuzzer target for the language server's message layer: the framing
// and the dispatch of whatever arrives, through one server record per input.
//
// The first byte chooses how the rest is read:
//   bit 0     the rest is the byte stream as it comes, headers and all, fed
//             in pieces of (second byte + 1) bytes
//   else      the rest is split at each "\0\0" into message bodies, each
//             sent with a correct Content-Length (the first 64); with bit 3
//             each piece (of the first 8) is instead the new text of the
//             document, followed by a request of each kind at a position
//             that the piece's length gives
//   bit 1     an initialize request comes first
//   bit 2     then a document is opened (file:///f.qvs, a small program)
//   bit 4     the server's settings ask for -x and a line buffer of 100
// Besides the sanitizers: every message the server writes has a correct
// Content-Length and is one JSON object of version 2.0; after an exit the
// server writes nothing more; each request that the target makes (bit 3)
// gets exactly one response; a run far slower than its size and its
// messages warrant is a finding (fuzz_check.h).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "lsp/lsp.h"

namespace {

const char* const PROGRAM =
    "Count   IS    3\n"
    "        LOC   Data_Segment\n"
    "        GREG  @\n"
    "Msg     BYTE  \"Hi\",10,0\n"
    "        LOC   #100\n"
    "Main    LDA   $255,Msg\n"
    "1H      TRAP  0,Fputs,StdOut\n"
    "        SUB   $1,$1,Count; PBP $1,1B\n"
    "        JMP   Later\n"
    "2H      SWYM\n";

const char* const POSITION_REQUESTS[] = {
    "textDocument/hover",      "textDocument/definition",    "textDocument/references",
    "textDocument/documentHighlight", "textDocument/completion", "textDocument/prepareRename",
    "textDocument/rename",     "textDocument/inlayHint",     "textDocument/rangeFormatting",
    "textDocument/formatting", "textDocument/documentSymbol"};

// The messages in `out`, checked; their ids (of responses) are collected.
void check_output(const std::string& out, std::set<std::string>* responded) {
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find("\r\n\r\n", at);
    if (out.compare(at, 16, "Content-Length: ") != 0 || end == std::string::npos)
      fuzz_fail("a message without its header", out.substr(at, 80));
    std::size_t length = std::stoul(out.substr(at + 16, end - at - 16));
    if (end + 4 + length > out.size()) fuzz_fail("a message longer than the output", out.substr(at, 80));
    std::string_view body(out.data() + end + 4, length);
    if (!json_well_formed(body)) fuzz_fail("a message that is no JSON", std::string(body));
    json m = json::parse(body);
    if (!m.is_object() || m.value("jsonrpc", "") != "2.0")
      fuzz_fail("a message that is no JSON-RPC 2.0 object", std::string(body));
    if (responded && !m.contains("method") && m.contains("id") && !m["id"].is_null() &&
        !responded->insert(m["id"].dump()).second)
      fuzz_fail("two responses to one request", m["id"].dump());
    at = end + 4 + length;
  }
}

// What a message may cost whatever its size (a reply such as the list of
// completions is built anew each time), on top of the budget for the bytes.
constexpr double MESSAGE_COST = 2e-3;

void send(LspServer& s, const json& m, std::string& out) {
  fuzz_allow(MESSAGE_COST);
  lsp_handle(s, m, out);
}

void handle_body(LspServer& s, const std::string& body, std::string& out) {
  fuzz_allow(MESSAGE_COST);
  lsp_handle_body(s, body, out);
}

json at_position(const char* method, int id, int line, int character) {
  json p = {{"textDocument", {{"uri", "file:///f.qvs"}}},
            {"position", {{"line", line}, {"character", character}}}};
  if (std::strcmp(method, "textDocument/rename") == 0) p["newName"] = "Renamed";
  if (std::strcmp(method, "textDocument/references") == 0) p["context"] = {{"includeDeclaration", true}};
  if (std::strstr(method, "inlayHint") || std::strstr(method, "rangeFormatting"))
    p["range"] = {{"start", {{"line", 0}, {"character", 0}}}, {"end", {{"line", line}, {"character", character}}}};
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", p}};
}

void one_input(const unsigned char* data, std::size_t size) {
  if (size == 0) return;
  unsigned flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  LspServer s;
  std::string out;
  std::set<std::string> responded;
  int requests = 0;
  if (flags & 2) {
    requests++;
    json init = {{"jsonrpc", "2.0"}, {"id", 1000000}, {"method", "initialize"}, {"params", json::object()}};
    if (flags & 16) init["params"]["initializationOptions"] = {{"expand", true}, {"bufferSize", 100}};
    send(s, init, out);
  }
  if (flags & 4)
    send(s, {{"jsonrpc", "2.0"}, {"method", "textDocument/didOpen"},
             {"params", {{"textDocument", {{"uri", "file:///f.qvs"}, {"version", 1}, {"text", PROGRAM}}}}}},
         out);
  lsp_flush(s, out);
  if (flags & 1) {
    FrameReader r;
    r.limit = 1 << 12;  // some inputs reach it
    std::size_t piece = rest.empty() ? 1 : static_cast<unsigned char>(rest[0]) + 1u;
    std::string body, note;
    for (std::size_t at = 0; at < rest.size() && s.state != LSP_EXITED; at += piece) {
      frame_feed(r, rest.data() + at, std::min(piece, rest.size() - at));
      for (FrameResult f; (f = frame_next(r, body, note)) != FRAME_NONE && s.state != LSP_EXITED;)
        if (f == FRAME_MESSAGE) handle_body(s, body, out);
      lsp_flush(s, out);
    }
  } else {
    int id = 1;
    // A text costs an assembly and a dozen requests: a few per input keep a
    // run short.
    int pieces = flags & 8 ? 8 : 64;
    for (std::size_t at = 0; at <= rest.size() && s.state != LSP_EXITED && pieces-- > 0;) {
      std::size_t end = rest.find(std::string_view("\0\0", 2), at);
      if (end == std::string_view::npos) end = rest.size();
      std::string piece(rest.substr(at, end - at));
      at = end + 2;
      if (flags & 8) {
        send(s, {{"jsonrpc", "2.0"}, {"method", "textDocument/didChange"},
                 {"params", {{"textDocument", {{"uri", "file:///f.qvs"}, {"version", id}}},
                             {"contentChanges", json::array({{{"text", piece}}})}}}},
             out);
        int line = static_cast<int>(piece.size() % 13), character = static_cast<int>(piece.size() % 29);
        for (const char* method : POSITION_REQUESTS) {
          send(s, at_position(method, id++, line, character), out);
          requests++;
        }
      } else {
        handle_body(s, piece, out);
      }
      lsp_flush(s, out);
    }
  }
  std::size_t before_exit = out.size();
  bool ours = (flags & 9) == 8;  // every request is the target's: ids 1, 2, ...
  check_output(out, ours ? &responded : nullptr);
  if (ours && responded.size() != static_cast<std::size_t>(requests))
    fuzz_fail("a request without a response", std::to_string(requests - responded.size()));
  if (s.state == LSP_EXITED) {
    lsp_handle_body(s, R"({"jsonrpc":"2.0","id":5,"method":"shutdown"})", out);
    if (out.size() != before_exit) fuzz_fail("an answer after exit", out.substr(before_exit));
  }
  lsp_free(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_guarded(one_input, data, size);
  return 0;
}
