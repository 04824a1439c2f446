// The message framing: "Content-Length: N" and other header lines, a blank
// line, then N bytes of JSON. A reader that lost the framing (a wrong
// length, stray bytes) finds it again at the next Content-Length header, so
// one bad message costs one message.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "lsp/lsp.h"

namespace {

bool ieq(char a, char b) {
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// The last "Content-Length:" in [0, end) of s, ignoring case, or npos.
std::size_t find_length_header(const std::string& s, std::size_t end) {
  static const char key[] = "content-length:";
  constexpr std::size_t n = sizeof key - 1;
  for (std::size_t at = end >= n ? end - n + 1 : 0; at-- > 0;) {
    std::size_t k = 0;
    while (k < n && ieq(s[at + k], key[k])) k++;
    if (k == n) return at;
  }
  return std::string::npos;
}

// The length in the header that starts at `at`; false when it is no number.
// Past 18 digits the length is huge anyway.
bool read_length(const std::string& s, std::size_t at, std::size_t end, std::size_t* length) {
  std::size_t p = at + std::strlen("content-length:");
  while (p < end && (s[p] == ' ' || s[p] == '\t')) p++;
  std::size_t digits = 0, v = 0;
  for (; p < end && std::isdigit(static_cast<unsigned char>(s[p])); p++, digits++)
    if (digits < 18) v = v * 10 + static_cast<std::size_t>(s[p] - '0');
  while (p < end && (s[p] == ' ' || s[p] == '\t')) p++;
  if (digits == 0 || (p < end && s[p] != '\r' && s[p] != '\n')) return false;
  *length = digits > 18 ? ~std::size_t{0} : v;
  return true;
}

}  // namespace

void frame_feed(FrameReader& r, const char* data, std::size_t n) {
  if (r.skip) {
    std::size_t k = std::min(r.skip, n);
    r.skip -= k;
    data += k;
    n -= k;
  }
  r.input.append(data, n);
}

FrameResult frame_next(FrameReader& r, std::string& body, std::string& note) {
  if (r.skip) {
    std::size_t k = std::min(r.skip, r.input.size());
    r.input.erase(0, k);
    r.skip -= k;
    if (r.skip) return FRAME_NONE;
  }
  std::size_t end = r.input.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (r.input.size() <= FRAME_MAX_HEADER) return FRAME_NONE;
    // No header is this long: keep only what may begin the next one.
    std::size_t keep = std::strlen("content-length:");
    std::size_t at = find_length_header(r.input, r.input.size());
    std::size_t drop = at != std::string::npos ? at : r.input.size() - keep;
    if (drop == 0) drop = r.input.size() - keep;
    note = "dropped " + std::to_string(drop) + " bytes that are no message header";
    r.input.erase(0, drop);
    return FRAME_SKIPPED;
  }
  std::size_t at = find_length_header(r.input, end);
  std::size_t length = 0;
  if (at == std::string::npos || !read_length(r.input, at, end, &length)) {
    note = "dropped a message header without a valid Content-Length";
    r.input.erase(0, end + 4);
    return FRAME_SKIPPED;
  }
  std::size_t start = end + 4;
  if (length > r.limit) {
    note = "refused a message of " + std::to_string(length) + " bytes (the limit is " +
           std::to_string(r.limit) + ")";
    std::size_t have = std::min(length, r.input.size() - start);
    r.input.erase(0, start + have);
    r.skip = length - have;
    return FRAME_REFUSED;
  }
  if (r.input.size() - start < length) return FRAME_NONE;
  body.assign(r.input, start, length);
  // Header lines before the length end in CR LF; anything else is debris
  // of a message whose length was wrong.
  if (at > 0 && !(at >= 2 && r.input[at - 2] == '\r' && r.input[at - 1] == '\n'))
    note = "dropped " + std::to_string(at) + " bytes before a message header";
  r.input.erase(0, start + length);
  return FRAME_MESSAGE;
}

void frame_write(std::string& out, const json& message) {
  // Texts from the source may hold bytes that are no UTF-8 (a line cut in
  // the middle of a character): they are replaced, not thrown on.
  std::string body = message.dump(-1, ' ', false, json::error_handler_t::replace);
  out += "Content-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
}
