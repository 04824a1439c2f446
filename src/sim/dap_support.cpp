// What the Debug Adapter Protocol needs beyond the debugger core: the
// registers of a caller's frame and host paths of the source files.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "sim/dap.h"

namespace sim {

namespace {

// The octabyte of the register stack at `a` (a < rO): in the ring from rS up.
u64 stack_octa(Sim& s, u64 a) {
  if (a >= s.S) return s.ring[(a >> 3) & 255];
  return mem_load8(s, a);
}

bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string absolute(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

std::string last_component(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<u64> dap_frame_locals(const Debugger& d, const std::vector<Frame>& frames,
                                  std::size_t k) {
  Sim& s = *d.s;
  std::vector<u64> out;
  if (k >= frames.size()) return out;
  if (k == 0) {
    for (unsigned j = 0; j < s.L; j++) out.push_back(sim_get_reg(s, j));
    return out;
  }
  // PUSHJ $X left the caller's $0..$(X-1), then the hole holding X; the
  // callee's frame starts above the hole.
  u64 base = frames[k].frame_o, above = frames[k - 1].frame_o;
  if (above <= base || above - base > 8 * 256) return out;  // the record was cut short
  u64 count = (above - base) / 8 - 1;
  for (u64 j = 0; j < count; j++) out.push_back(stack_octa(s, base + 8 * j));
  return out;
}

std::string dap_source_path(const Debugger& d, int file) {
  std::string name = debug_file_name(d, file);
  if (name.empty()) return name;
  if (is_file(name)) return absolute(name);
  const std::string& obj = d.s->object_name;
  std::size_t slash = obj.rfind('/');
  if (name[0] != '/' && slash != std::string::npos && is_file(obj.substr(0, slash + 1) + name))
    return absolute(obj.substr(0, slash + 1) + name);
  return name;
}

int dap_file_of_path(const Debugger& d, const std::string& path) {
  const std::vector<std::string>& names = d.s->file_names;
  std::string wanted = absolute(path);
  for (std::size_t k = 0; k < names.size(); k++)
    if (!names[k].empty() && dap_source_path(d, static_cast<int>(k)) == wanted)
      return static_cast<int>(k);
  for (std::size_t k = 0; k < names.size(); k++)
    if (!names[k].empty() && last_component(names[k]) == last_component(path))
      return static_cast<int>(k);
  return -1;
}

}  // namespace sim
