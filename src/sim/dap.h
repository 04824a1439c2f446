// qvsim --dap: the Debug Adapter Protocol on a pair of file descriptors,
// a second front end of the debugger core (debug.h) beside `qvsim -i`.
//
// Owns: the session (dap.cpp): the loaded program, its output pipes, the
// breakpoints as the client asked for them, the thread a run goes on.
// Touches: the debugger core and, through it, the Sim.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "sim/debug.h"

namespace sim {

// Serves requests from `in_fd`, answers on `out_fd`, until a disconnect
// request or the end of the input. Returns the exit status of qvsim:
// 0, or 1 when the input broke the framing.
int dap_serve(int in_fd, int out_fd);

// ------------------------------------------------------------ dap_support.cpp

// The local registers of frames[k] (debug_frames, innermost first): the
// innermost frame's $0..$(rL-1); a caller's $0..$(X-1) of its PUSHJ $X,
// which are in the ring or, below rS, in memory.
std::vector<u64> dap_frame_locals(const Debugger& d, const std::vector<Frame>& frames,
                                  std::size_t k);

// Source file `file` as a host path the client can open: absolute when
// the file is found as named or beside the object, else the recorded name.
std::string dap_source_path(const Debugger& d, int file);

// The file number whose path (dap_source_path, or else the last component)
// is `path`, or -1.
int dap_file_of_path(const Debugger& d, const std::string& path);

}  // namespace sim
