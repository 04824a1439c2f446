// The wrappers that ld's --wrap puts between the core and the C library.
#include "fault/fault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>

extern "C" {
// The linker binds each __real_ name to the C library's own function and sends calls of the plain
// name to the __wrap_ one below. A wrapper therefore has to call the __real_ name, since the plain
// one would lead back into the wrapper.
void* __real_malloc(std::size_t n);
void* __real_calloc(std::size_t n, std::size_t size);
void* __real_realloc(void* p, std::size_t n);
int __real_open(const char* name, int flags, ...);
ssize_t __real_read(int fd, void* buf, std::size_t n);
ssize_t __real_write(int fd, const void* buf, std::size_t n);
int __real_close(int fd);
int __real_fstat(int fd, struct stat* st);
int __real_ftruncate(int fd, off_t length);
char* __real_realpath(const char* name, char* resolved);
}

// In the order of the FaultCall enumerators, which index it.
const char* const fault_call_names[FAULT_CALLS] = {"malloc", "calloc",    "realloc", "open",
                                                   "read",   "write",     "close",   "fstat",
                                                   "ftruncate", "realpath"};

namespace {

int counts[FAULT_CALLS];
FaultCall armed_call = FAULT_CALLS;  // none
// Read only when the call is armed_call, so fault_clear can leave the old values here.
int armed_nth, armed_error;
bool armed_sticky, struck;

// Counts the call; true when this one is to fail (errno is then set).
bool fails(FaultCall call) {
  int n = ++counts[call];
  // With armed_nth 3, calls 1 and 2 go through and call 3 fails; call 4 goes through again unless
  // the fault is sticky.
  if (call != armed_call || n < armed_nth || (n > armed_nth && !armed_sticky)) return false;
  struck = true;
  errno = armed_error;
  return true;
}

}  // namespace

void fault_arm(FaultCall call, int nth, int error, bool sticky) {
  // Has to come first, since it also disarms; it makes nth count from here.
  fault_clear();
  armed_call = call;
  armed_nth = nth;
  armed_error = error;
  armed_sticky = sticky;
}

void fault_clear() {
  for (int& c : counts) c = 0;
  armed_call = FAULT_CALLS;
  struck = false;
}

int fault_count(FaultCall call) {
  return counts[call];
}

bool fault_struck() {
  return struck;
}

extern "C" {

void* __wrap_malloc(std::size_t n) {
  return fails(FAULT_MALLOC) ? nullptr : __real_malloc(n);
}

void* __wrap_calloc(std::size_t n, std::size_t size) {
  return fails(FAULT_CALLOC) ? nullptr : __real_calloc(n, size);
}

void* __wrap_realloc(void* p, std::size_t n) {
  // On an injected failure p is still allocated and unchanged, as after a real one.
  return fails(FAULT_REALLOC) ? nullptr : __real_realloc(p, n);
}

int __wrap_open(const char* name, int flags, ...) {
  mode_t mode = 0;
  // The caller passes a mode only with O_CREAT; reading an argument that was not passed is
  // undefined.
  if (flags & O_CREAT) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return fails(FAULT_OPEN) ? -1 : __real_open(name, flags, mode);
}

ssize_t __wrap_read(int fd, void* buf, std::size_t n) {
  return fails(FAULT_READ) ? -1 : __real_read(fd, buf, n);
}

ssize_t __wrap_write(int fd, const void* buf, std::size_t n) {
  return fails(FAULT_WRITE) ? -1 : __real_write(fd, buf, n);
}

// A failed close has still closed the descriptor, as on Linux.
int __wrap_close(int fd) {
  int r = __real_close(fd);
  // fails comes after the real close, so that the errno the caller sees is the injected one.
  return fails(FAULT_CLOSE) ? -1 : r;
}

int __wrap_fstat(int fd, struct stat* st) {
  return fails(FAULT_FSTAT) ? -1 : __real_fstat(fd, st);
}

int __wrap_ftruncate(int fd, off_t length) {
  return fails(FAULT_FTRUNCATE) ? -1 : __real_ftruncate(fd, length);
}

char* __wrap_realpath(const char* name, char* resolved) {
  return fails(FAULT_REALPATH) ? nullptr : __real_realpath(name, resolved);
}
}
