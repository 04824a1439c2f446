// File mode: the source and the outputs that the settings name, opened with
// guards that keep a run which stops during start-up from changing any file
// that existed before it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "driver/driver.h"
#include "listing/listing.h"
#include "object/object.h"

struct OutputFile {
  OutStream stream;  // its buffer is kept for later assemblies
  int fd = -1;
  bool created = false;  // by this assembly
  std::string made;      // what to remove then: the name, or the target of a link
  struct stat st;
};
static OutputFile object_file, tex_file, listing_file;
static OutputFile* const outputs[3] = {&object_file, &tex_file, &listing_file};
static int source_fd = -1;
static struct stat source_stat;

[[noreturn]] static void fatal(const std::string& text) {
  diagnose_fatal(("!" + text).c_str());
}

void files_open_source() {
  source_fd = ::open(src_file_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (source_fd < 0 || fstat(source_fd, &source_stat) != 0 || S_ISDIR(source_stat.st_mode))
    fatal("Can't open the source file " + src_file_name);
  in_init_fd(source_in, source_fd);
}

static bool same_regular_file(const struct stat& a, const struct stat& b) {
  return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An output that is the source itself, by any path or link, would destroy
// the source when it is written: refuse before any output is opened.
static void refuse_source_as_output() {
  const std::string* names[] = {&obj_file_name, &tex_file_name, &listing_file_name};
  for (const std::string* name : names) {
    struct stat st;
    if (name->empty() || stat(name->c_str(), &st) != 0) continue;
    if (same_regular_file(st, source_stat))
      fatal("Can't use the source file " + *name + " as an output file");
  }
}

// Opens without truncating, and notes whether the file is new, so that a
// start-up that stops later can leave everything as it found it.
static void open_output(OutputFile& f, const std::string& name, const char* what) {
  f.created = false;
  f.made.clear();
  f.fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (f.fd >= 0) {
    f.created = true;
    f.made = name;
  } else if (errno == EEXIST) {
    f.fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
    if (f.fd < 0 && errno == ENOENT) {  // a link to a file not there yet
      f.fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      char* target = f.fd >= 0 ? realpath(name.c_str(), nullptr) : nullptr;
      f.created = target != nullptr;
      f.made = target ? target : "";
      std::free(target);
    }
  }
  if (f.fd < 0 || fstat(f.fd, &f.st) != 0)
    fatal(std::string("Can't open the ") + what + " file " + name);
}

// Two outputs that are one regular file would overwrite each other. Nothing
// has been truncated yet, so refusing here loses nothing.
static void refuse_shared(const OutputFile& f, const std::string& name, const OutputFile& other) {
  if (other.fd >= 0 && same_regular_file(f.st, other.st))
    fatal("Can't use " + name + " for two output files");
}

void files_open_outputs() {
  refuse_source_as_output();
  open_output(object_file, obj_file_name, "object");
  if (!tex_file_name.empty()) {
    open_output(tex_file, tex_file_name, "TeX");
    refuse_shared(tex_file, tex_file_name, object_file);
  }
  if (!listing_file_name.empty()) {
    open_output(listing_file, listing_file_name, "listing");
    refuse_shared(listing_file, listing_file_name, object_file);
    refuse_shared(listing_file, listing_file_name, tex_file);
  }
}

// The streams get their buffers before any file is emptied, so that a run
// that cannot have them stops with every file as it was. Formatted text
// does not reach a descriptor stream that has no buffer.
static void get_buffer(OutputFile& f, const std::string& name) {
  if (f.fd < 0) return;
  out_init_fd(f.stream, f.fd, name.c_str());
  if (!f.stream.buf) fatal("No room for the buffers");
}

// From here on the stream holds the descriptor and closes it.
static OutStream* attach(OutputFile& f) {
  if (f.fd < 0) return nullptr;
  // A file that cannot be emptied must not keep its old tail unnoticed.
  f.stream.failed = S_ISREG(f.st.st_mode) && ftruncate(f.fd, 0) != 0;
  f.fd = -1;
  return &f.stream;
}

void files_commit() {
  get_buffer(object_file, obj_file_name);
  get_buffer(tex_file, tex_file_name);
  get_buffer(listing_file, listing_file_name);
  obj_out = attach(object_file);
  tex_out = attach(tex_file);
  listing_out = attach(listing_file);
}

bool files_close_output(OutStream& s) {
  bool ok = ::close(s.fd) == 0;
  s.fd = -1;
  return ok;
}

void files_close_all() {
  if (source_fd >= 0) ::close(source_fd);
  source_fd = -1;
  for (OutputFile* f : outputs) {  // those not attached: start-up stopped
    if (f->fd < 0) continue;
    ::close(f->fd);
    f->fd = -1;
    if (f->created) ::unlink(f->made.c_str());
  }
}
