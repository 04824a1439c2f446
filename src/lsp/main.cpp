// qvasm-lsp: the language server on standard input and output. Input is
// read as it comes; the messages that have arrived are handled in order,
// and only then are the changed documents assembled, so a burst of edits
// costs one assembly.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "io/stream.h"
#include "lsp/lsp.h"

namespace {

bool write_all(int fd, const std::string& s) {
  return fd_write_all(fd, s.data(), s.size());
}

bool input_waiting(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Takes every complete message out of the reader.
void take_messages(LspServer& s, FrameReader& r, std::string& out) {
  std::string body, note;
  for (;;) {
    note.clear();
    FrameResult f = frame_next(r, body, note);
    if (f == FRAME_NONE) return;
    if (f == FRAME_MESSAGE) {
      if (!note.empty()) lsp_log(out, 2, "qvasm-lsp: " + note);
      lsp_handle_body(s, body, out);
    } else {
      lsp_log(out, 2, "qvasm-lsp: " + note);
      json error = {{"code", -32600}, {"message", note}};  // Invalid Request: its id is unread
      if (f == FRAME_REFUSED) frame_write(out, {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", error}});
    }
    if (s.state == LSP_EXITED) return;
  }
}

int serve(int in, int out_fd) {
  LspServer s;
  FrameReader r;
  std::string out;
  static char buf[1 << 16];
  for (;;) {
    // Read what has come, and whatever follows at once, before assembling.
    bool open = true;
    for (int reads = 0; reads < 64; reads++) {
      ssize_t k = ::read(in, buf, sizeof buf);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        open = false;
        break;
      }
      frame_feed(r, buf, static_cast<std::size_t>(k));
      take_messages(s, r, out);
      if (s.state == LSP_EXITED || !input_waiting(in)) break;
    }
    if (s.state != LSP_EXITED) lsp_flush(s, out);
    if (!write_all(out_fd, out)) break;  // the client is gone
    out.clear();
    if (s.state == LSP_EXITED) break;
    if (!open) {
      s.exit_status = s.state == LSP_SHUT_DOWN ? 0 : 1;
      break;
    }
  }
  int status = s.state == LSP_EXITED || s.state == LSP_SHUT_DOWN ? s.exit_status : 1;
  lsp_free(s);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  for (int k = 1; k < argc; k++) {
    if (std::strcmp(argv[k], "--version") == 0) {
      std::printf("qvasm-lsp %s\n", QVASM_VERSION);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (std::strcmp(argv[k], "--help") == 0) {
      std::printf(
          "Usage: qvasm-lsp [--stdio]\n"
          "The language server for qvasm sources: the Language Server Protocol on standard\n"
          "input and output. Each change assembles the document in memory, as qvasm would,\n"
          "for its diagnostics, hover, navigation, completion, inlay hints and formatting.\n"
          "Settings (initializationOptions, workspace/didChangeConfiguration, alone or under\n"
          "\"qvasm\"): expand (-x), bufferSize (-b), inlayHints, and format with\n"
          "opcodeColumn, operandColumn, commentColumn and useTabs.\n"
          "  --stdio            the transport (the only one; accepted for clients that pass it)\n"
          "  --help, --version  this text, or the version\n");
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (std::strcmp(argv[k], "--stdio") != 0) {
      std::fprintf(stderr, "qvasm-lsp: unknown argument %s (try --help)\n", argv[k]);
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);  // a client that is gone makes a write fail instead
  return serve(0, 1);
}
