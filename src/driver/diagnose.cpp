// Diagnostics: the one way of reporting a message about the source, and the
// orderly end of the process with every output flushed and checked.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "listing/listing.h"
#include "object/object.h"

int error_count;
static bool exiting;  // qv_exit is running: no second round of flushing

static const char* current_file_name() {
  if (cur_file >= 0 && cur_file < file_name_count && file_names[cur_file])
    return file_names[cur_file];
  return "(nofile)";
}

// Prints the message on the error stream and under its line in the listing.
static void report(const char* m) {
  const char* name = current_file_name();
  if (m[0] == '*') {
    std::fprintf(stderr, "\"%s\", line %d warning: %s\n", name, cur_line, m + 1);
  } else if (m[0] == '!') {
    std::fprintf(stderr, "\"%s\", line %d fatal error: %s\n", name, cur_line, m + 1);
  } else {
    std::fprintf(stderr, "\"%s\", line %d: %s!\n", name, cur_line, m);
    error_count++;
  }
  if (!listing_file) return;
  if (!listing_line_done) finish_listing_line("****************** ");
  if (m[0] == '*') {
    std::fprintf(listing_file, "************ warning: %s\n", m + 1);
  } else if (m[0] == '!') {
    std::fprintf(listing_file, "******** fatal error: %s!\n", m + 1);
  } else {
    std::fprintf(listing_file, "********** error: %s!\n", m);
  }
}

void diagnose(const char* m) {
  report(m);
  if (m[0] == '!') qv_exit(-2);
}

void diagnosef(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(msg_buf, static_cast<size_t>(msg_buf_size), format, ap);
  va_end(ap);
  diagnose(msg_buf);
}

// Closes one text output; false if anything written to it was lost.
static bool close_text_file(FILE*& f) {
  bool ok = std::fflush(f) == 0 && !std::ferror(f);
  if (std::fclose(f) != 0) ok = false;
  f = nullptr;
  return ok;
}

static void report_write_failure(const std::string& name) {
  std::string m = "!Can't write on " + name;
  report(m.c_str());
}

void qv_exit(int status) {
  if (exiting) std::_Exit(254);
  exiting = true;
  if (obj_file) {
    bool ok = object_flush();
    if (std::fclose(obj_file) != 0) ok = false;
    obj_file = nullptr;
    if (!ok) {
      if (!object_write_failed_reported()) report_write_failure(obj_file_name);
      status = -2;
    }
  }
  if (listing_file) {
    // Detached first, so that a failure of its own goes to the error stream only.
    FILE* f = listing_file;
    listing_file = nullptr;
    if (!close_text_file(f)) {
      report_write_failure(listing_file_name);
      status = -2;
    }
  }
  if (tex_file && !close_text_file(tex_file)) {
    report_write_failure(tex_file_name);
    status = -2;
  }
  std::fflush(stderr);
  std::exit(status & 0xFF);
}
