// qvsim --dap: the Debug Adapter Protocol. Messages are JSON with a
// Content-Length header on the adapter's standard input and output; the
// machine is the debugger core's (debug.h), this file only translates.
//
// A run (continue, next, step, finish) goes on a worker thread so that a
// pause request can reach it: the main thread polls the client's input,
// the program's output pipes and the worker's "done" pipe, and touches the
// Sim only while no run is under way. The program's handles 1 and 2 and
// the simulator's own messages go to pipes whose bytes become output
// events, so that the adapter's standard output carries the protocol only.
#include "sim/dap.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "io/stream.h"

namespace sim {

namespace {

using json = nlohmann::json;

// The limit is 64 * 2^20 = 67108864 bytes. It applies to the announced length, so take_messages
// can refuse a body before any of it has been collected in memory.
constexpr std::size_t MAX_MESSAGE = std::size_t{64} << 20;  // larger bodies are skipped unread
// Checked only while the blank line that ends a header has not arrived, so that a client which
// never sends one cannot make the input buffer grow without end.
constexpr std::size_t MAX_HEADER = 8192;
constexpr int THREAD_ID = 1;
// Must equal the number of Scope values: req_scopes multiplies by it to make a variablesReference
// and scope_of divides by it to take one apart.
constexpr int SCOPES = 4;  // per frame: locals, globals, special registers, memory

// The values are part of the references handed to the client, as offsets 0 to SCOPES - 1 within a
// frame's block, so they must stay consecutive from 0.
enum Scope { SCOPE_LOCALS, SCOPE_GLOBALS, SCOPE_SPECIAL, SCOPE_MEMORY };
// RUN_LAUNCH and RUN_CONTINUE may be paused and resumed behind the client's back to change
// breakpoints. The other three are left to finish first, since a resumed step would have lost
// where it was meant to stop.
enum RunKind { RUN_LAUNCH, RUN_CONTINUE, RUN_NEXT, RUN_STEP, RUN_FINISH };

// A pipe whose read end the main thread drains into output events.
struct Pipe {
  // Stays -1 until open_pipes succeeds for this pipe; drain, the poll loop and close_session pass
  // over it until then.
  int read_fd = -1;
  std::FILE* write = nullptr;
  const char* category;
};

// A breakpoint as the client asked for it; `core` is the core's number
// once the program is loaded and the place resolved (0: none).
struct Wanted {
  // The id the client knows. It comes from Session::next_id and stays the same while `core`
  // changes each time the breakpoints are applied.
  int id;
  int line = 0;          // a source breakpoint's line, else 0
  std::string function;  // a function breakpoint's symbol
  // Also -1 for a moment: a breakpoint set during a run is resolved for the answer but not yet in
  // the core. Any value but 0 is reported as verified, and apply_breakpoints later puts the real
  // number here.
  int core = 0;
  // The line the core settled on, which may differ from the one asked for; 0 when the place could
  // not be resolved.
  int actual_line = 0;
  std::string message;
};

// All the state of one client connection, owned by dap_serve. The main thread alone handles the
// flags, lists and buffers; the worker uses the debugger, flushes the pipes' write ends, and
// writes `result` and one byte to `done`.
struct Session {
  int in_fd, out_fd;
  int seq = 1;
  // `launched` means that s, d and the pipes exist; `configured` that configurationDone has come;
  // `started` that begin has seen both. They go from false to true once and are not reset.
  bool initialized = false, launched = false, configured = false, started = false;
  // `end_told` keeps the exited and terminated events from being sent twice. `quit` ends both
  // take_messages and the loop in dap_serve.
  bool stop_on_entry = false, end_told = false, quit = false;
  int status = 0;

  // Declared before the debugger, which is set up on this Sim: members are destroyed in reverse
  // order, so the debugger goes first.
  std::unique_ptr<Sim> s;
  std::unique_ptr<Debugger> d;
  std::FILE* program_in = nullptr;
  Pipe pipes[3] = {{-1, nullptr, "stdout"}, {-1, nullptr, "stderr"}, {-1, nullptr, "console"}};

  // A path whose list becomes empty is removed, so every entry has at least one breakpoint.
  std::map<std::string, std::vector<Wanted>> by_source;  // by the client's path
  std::vector<Wanted> functions;
  int next_id = 1;

  // The run under way.
  std::thread worker;
  // `user_pause` tells a pause the client asked for from one made only to apply breakpoints, and
  // `apply_pending` says that such a change is waiting. Without the distinction run_done could not
  // know whether to report a stop or go on silently.
  bool running = false, user_pause = false, apply_pending = false;
  RunKind kind = RUN_CONTINUE;
  // Written by the worker and read by run_done after the join, which orders the two accesses; no
  // lock is needed.
  Event result;
  // The worker writes one byte here as its last act. Each run's byte must be read exactly once, by
  // run_done or stop_run, or the next run would seem finished at its start.
  int done[2] = {-1, -1};

  // Bytes received but not yet taken as messages. It may hold a part of one message or several at
  // once.
  std::string input;
  std::size_t skip = 0;  // bytes of a refused message still to be dropped
};

// ------------------------------------------------------------ sending

bool write_all(int fd, const char* p, std::size_t n) {
  return fd_write_all(fd, p, n);
}

// Every message goes out through here, which is what makes the sequence numbers rise by one
// without gaps. The length in the header counts the bytes of the dumped text, so the text has to
// be made before the header.
void send(Session& x, json m) {
  m["seq"] = x.seq++;
  // Program output may be any bytes: invalid UTF-8 is replaced, not thrown on.
  std::string body = m.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string head = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (!write_all(x.out_fd, head.data(), head.size()) ||
      !write_all(x.out_fd, body.data(), body.size()))
    x.quit = true;  // the client is gone
}

// A null body is left out of the message altogether, as for "initialized" and "terminated".
void event(Session& x, const char* name, json body = nullptr) {
  json m = {{"type", "event"}, {"event", name}};
  if (!body.is_null()) m["body"] = std::move(body);
  send(x, std::move(m));
}

void output(Session& x, const char* category, const std::string& text) {
  event(x, "output", {{"category", category}, {"output", text}});
}

// request_seq is how the client pairs the answer with its request. dispatch has already checked
// that seq is an integer and command a string, so the defaults are not what normal requests get.
void respond(Session& x, const json& req, json body = nullptr) {
  json m = {{"type", "response"},
            {"request_seq", req.value("seq", 0)},
            {"success", true},
            {"command", req.value("command", "")}};
  if (!body.is_null()) m["body"] = std::move(body);
  send(x, std::move(m));
}

// The text is sent twice, as the short `message` and as the `format` of a structured error in the
// body. Handlers use `return fail(...)` to answer and leave in one statement.
void fail(Session& x, const json& req, const std::string& message) {
  json m = {{"type", "response"}, {"request_seq", req.value("seq", 0)},
            {"success", false},   {"command", req.value("command", "")},
            {"message", message}, {"body", {{"error", {{"id", 1}, {"format", message}}}}}};
  send(x, std::move(m));
}

// ------------------------------------------------------------ arguments

// A request's argument of a JSON type, or an error for the response.
const json* arg(const json& req, const char* key) {
  // A missing key, an explicit null and missing arguments all give nullptr, so callers treat them
  // alike. The pointer leads into `req` and is good only as long as the request lives.
  auto a = req.find("arguments");
  if (a == req.end() || !a->is_object()) return nullptr;
  auto v = a->find(key);
  return v == a->end() || v->is_null() ? nullptr : &*v;
}

// An absent argument counts as success and leaves *out as it was, so the caller's initial value is
// the default. False means the argument was there with the wrong type, and *error says so.
bool arg_string(const json& req, const char* key, std::string* out, std::string* error) {
  const json* v = arg(req, key);
  if (!v) return true;
  if (!v->is_string()) {
    *error = std::string(key) + " must be a string";
    return false;
  }
  *out = v->get<std::string>();
  return true;
}

// The range is inclusive at both ends. As in arg_string, an absent argument leaves *out alone,
// which lets callers start with a value outside the range (limit = -1, frameId = -1) to notice
// that nothing was sent.
bool arg_int(const json& req, const char* key, long long lo, long long hi, long long* out,
             std::string* error) {
  const json* v = arg(req, key);
  if (!v) return true;
  // The library stores non-negative numbers as unsigned, so the upper bound is compared in the
  // unsigned type; a value above LLONG_MAX would turn negative if it were read as signed there.
  if (!v->is_number_integer() || v->get<long long>() < lo ||
      (v->is_number_unsigned() ? v->get<unsigned long long>() > static_cast<unsigned long long>(hi)
                               : v->get<long long>() > hi)) {
    *error = std::string(key) + " must be a whole number from " + std::to_string(lo) + " to " +
             std::to_string(hi);
    return false;
  }
  *out = v->get<long long>();
  return true;
}

// ------------------------------------------------------------ values

std::string short_value(u64 v) {
  Formatted f = debug_format(v, 8);
  return f.sdec + "  " + f.hex;
}

std::string hex_address(u64 a) {
  return debug_format(a, 8).hex;
}

// Gives "c.x" for "/a/b/c.x" and the whole text when there is no slash.
std::string last_component(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ------------------------------------------------------------ breakpoints

// Resolves every wanted breakpoint anew in the core. Returns those whose
// result differs from before (for breakpoint events).
std::vector<Wanted*> apply_breakpoints(Session& x) {
  // The pointers lead into the lists of x.by_source and x.functions, so the caller must use them
  // before those lists are changed.
  std::vector<Wanted*> changed;
  // Before the launch there is no debugger to resolve anything in; the wishes stay in the lists
  // and req_launch applies them.
  if (!x.launched) return changed;
  Debugger& d = *x.d;
  // The core's set is rebuilt from nothing, so core numbers from before this call no longer mean
  // anything; each Wanted gets its new one below.
  debug_delete_all(d);
  auto place = [&](Wanted& w, const std::string& text) {
    int before = w.actual_line;
    bool was = w.core != 0;
    Location loc = debug_resolve(d, text);
    w.core = loc.ok ? debug_add_break(d, loc) : 0;
    w.actual_line = loc.ok ? loc.line : 0;
    w.message = loc.ok ? loc.note : loc.error;
    if (was != (w.core != 0) || before != w.actual_line) changed.push_back(&w);
  };
  for (auto& [path, list] : x.by_source) {
    // Looked up once per path, as all breakpoints in the list share the file. A negative number
    // means that the program has no code from it, and then no resolving is tried.
    int file = dap_file_of_path(d, path);
    for (Wanted& w : list) {
      if (file < 0) {
        bool was = w.core != 0;
        w.core = 0;
        w.message = "no code of " + last_component(path) + " is in the program";
        if (was) changed.push_back(&w);
        continue;
      }
      // The core is asked with its own name for the file, not the client's path, in the form
      // NAME:LINE.
      place(w, debug_file_name(d, file) + ":" + std::to_string(w.line));
    }
  }
  // Function breakpoints go through the same resolver, with the symbol itself as the text.
  for (Wanted& w : x.functions) place(w, w.function);
  return changed;
}

json breakpoint_json(Session& x, const Wanted& w, const std::string& path) {
  // Used both for answers and for "breakpoint" events, so that the client sees the same form in
  // each.
  json b = {{"id", w.id}, {"verified", w.core != 0}};
  if (!x.launched)
    b["message"] = "the program is not loaded yet";
  else if (!w.message.empty())
    b["message"] = w.message;
  // The resolved line wins over the requested one, so the client can move its marker to where the
  // program will really stop. A function breakpoint that is not resolved has neither and gets no
  // line.
  if (w.actual_line > 0)
    b["line"] = w.actual_line;
  else if (w.line > 0)
    b["line"] = w.line;
  if (!path.empty()) b["source"] = {{"name", last_component(path)}, {"path", path}};
  return b;
}

void announce_changes(Session& x, const std::vector<Wanted*>& changed) {
  for (Wanted* w : changed) {
    std::string path;
    // Finds the list that holds this very object by comparing addresses. A function breakpoint is
    // in none of them, so its path stays empty and the event carries no source.
    for (auto& [p, list] : x.by_source)
      for (Wanted& v : list)
        if (&v == w) path = p;
    event(x, "breakpoint", {{"reason", "changed"}, {"breakpoint", breakpoint_json(x, *w, path)}});
  }
}

// While a continue runs, the core's breakpoints can only change between
// runs: the run is paused, they are applied and it goes on.
void breakpoints_changed(Session& x) {
  if (!x.running) {
    apply_breakpoints(x);
    return;
  }
  // The flag is set before the pause is requested, and run_done looks at it when the run ends for
  // whatever reason. A next, step or finish is not interrupted; the change waits until it stops by
  // itself.
  x.apply_pending = true;
  if (x.kind == RUN_CONTINUE || x.kind == RUN_LAUNCH) x.d->pause.store(true);
}

void req_set_breakpoints(Session& x, const json& req) {
  const json* source = arg(req, "source");
  const json* list = arg(req, "breakpoints");
  const json* lines = arg(req, "lines");
  if (!source || !source->is_object() || !source->contains("path") ||
      !(*source)["path"].is_string())
    return fail(x, req, "setBreakpoints needs source.path");
  // All lines are checked and collected before the session is touched, so a request with one bad
  // entry fails and leaves the earlier breakpoints in place.
  std::vector<int> wanted;
  if (list) {
    if (!list->is_array()) return fail(x, req, "breakpoints must be an array");
    for (const json& b : *list) {
      if (!b.is_object() || !b.contains("line") || !b["line"].is_number_integer() ||
          b["line"].get<long long>() < 1 || b["line"].get<long long>() > INT_MAX)
        return fail(x, req, "each breakpoint needs a line of 1 or more");
      // Both forms of the request, `breakpoints` objects and plain `lines`, end in this one list.
      // If neither is present it stays empty, which clears the file's breakpoints.
      wanted.push_back(b["line"].get<int>());
    }
  } else if (lines) {
    if (!lines->is_array()) return fail(x, req, "lines must be an array");
    for (const json& l : *lines) {
      if (!l.is_number_integer() || l.get<long long>() < 1 || l.get<long long>() > INT_MAX)
        return fail(x, req, "each line must be 1 or more");
      wanted.push_back(l.get<int>());
    }
  }
  std::string path = (*source)["path"].get<std::string>();
  std::vector<Wanted>& mine = x.by_source[path];
  // The request gives the full set for the file, so the old entries are replaced rather than added
  // to. The new ones get fresh ids even where the line is the same.
  mine.clear();
  for (int line : wanted) mine.push_back({x.next_id++, line, "", 0, 0, ""});
  // The erase destroys the vector that `mine` refers to, so the code below finds the list again by
  // path instead of using the reference.
  if (mine.empty()) x.by_source.erase(path);
  if (x.running) {
    // Resolved now for the answer; the core gets them when the run lets it.
    breakpoints_changed(x);
  } else {
    apply_breakpoints(x);
  }
  json out = json::array();
  auto it = x.by_source.find(path);
  if (it != x.by_source.end()) {
    if (x.running) {
      for (Wanted& w : it->second) {
        int file = dap_file_of_path(*x.d, path);
        Location loc;
        if (file >= 0)
          loc = debug_resolve(*x.d, debug_file_name(*x.d, file) + ":" + std::to_string(w.line));
        w.actual_line = loc.ok ? loc.line : 0;
        w.message = loc.ok     ? loc.note
                    : file < 0 ? "no code of this file is in the program"
                               : loc.error;
        // Being non-zero, -1 also makes apply_breakpoints see the breakpoint as verified before,
        // so no "changed" event follows if it then resolves to the line already reported here.
        w.core = loc.ok ? -1 : 0;  // verified; the number comes when it is applied
      }
    }
    for (const Wanted& w : it->second) out.push_back(breakpoint_json(x, w, path));
  }
  respond(x, req, {{"breakpoints", out}});
}

void req_set_function_breakpoints(Session& x, const json& req) {
  const json* list = arg(req, "breakpoints");
  if (!list || !list->is_array()) return fail(x, req, "setFunctionBreakpoints needs breakpoints");
  // Names are gathered first for the same reason as the lines in req_set_breakpoints: a faulty
  // entry must not cost the client its present breakpoints.
  std::vector<std::string> names;
  for (const json& b : *list) {
    if (!b.is_object() || !b.contains("name") || !b["name"].is_string())
      return fail(x, req, "each function breakpoint needs a name");
    names.push_back(b["name"].get<std::string>());
  }
  // This list is separate from by_source, so setting function breakpoints leaves the source
  // breakpoints wanted as before, and the other way round.
  x.functions.clear();
  for (std::string& n : names) x.functions.push_back({x.next_id++, 0, std::move(n), 0, 0, ""});
  if (x.running) {
    breakpoints_changed(x);
    for (Wanted& w : x.functions) {
      Location loc = debug_resolve(*x.d, w.function);
      w.core = loc.ok ? -1 : 0;
      w.actual_line = loc.ok ? loc.line : 0;
      w.message = loc.ok ? "" : loc.error;
    }
  } else {
    apply_breakpoints(x);
  }
  json out = json::array();
  for (const Wanted& w : x.functions) {
    // The source path is worked out only for a breakpoint that resolved; otherwise there is no
    // file number to ask about.
    std::string path =
        w.core && x.launched ? dap_source_path(*x.d, debug_resolve(*x.d, w.function).file) : "";
    out.push_back(breakpoint_json(x, w, path));
  }
  respond(x, req, {{"breakpoints", out}});
}

// Translates the core's breakpoint number into the client's id. 0 means that no wanted breakpoint
// has it, and `stopped` then leaves the ids out; next_id starts at 1, so 0 is not a real id.
int wanted_id(const Session& x, int core) {
  for (const auto& [path, list] : x.by_source)
    for (const Wanted& w : list)
      if (w.core == core) return w.id;
  for (const Wanted& w : x.functions)
    if (w.core == core) return w.id;
  return 0;
}

// ------------------------------------------------------------ running

void drain(Session& x) {
  char buf[65536];
  for (Pipe& p : x.pipes) {
    if (p.read_fd < 0) continue;
    for (;;) {
      ssize_t n = ::read(p.read_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output(x, p.category, std::string(buf, static_cast<std::size_t>(n)));
    }
  }
}

void start_run(Session& x, RunKind kind) {
  // Set by the main thread before the worker exists, so that no request handled after this can
  // take the machine for idle. The previous worker must have been joined by now, since assigning
  // to a joinable std::thread terminates the process.
  x.running = true;
  x.kind = kind;
  x.worker = std::thread([&x, kind] {
    Debugger& d = *x.d;
    switch (kind) {
      case RUN_LAUNCH:
        x.result = debug_launch(d);
        break;
      case RUN_CONTINUE:
        x.result = debug_continue(d);
        break;
      case RUN_NEXT:
        x.result = debug_next(d);
        break;
      case RUN_STEP:
        x.result = debug_step(d, 1);
        break;
      case RUN_FINISH:
        x.result = debug_finish(d);
        break;
    }
    // Flushed before the byte is sent, so that all the run printed is in the pipes when run_done
    // drains them. In the other order the last output could reach the client after the "stopped"
    // event.
    for (Pipe& p : x.pipes) std::fflush(p.write);
    char c = 1;
    while (::write(x.done[1], &c, 1) < 0 && errno == EINTR) {
    }
  });
}

// Stops the run under way, if any, and waits for it.
void stop_run(Session& x) {
  if (!x.running) return;
  x.d->pause.store(true);
  // The worker may be about to start a run that clears the flag: set it
  // until the worker is done.
  for (;;) {
    pollfd p{x.done[0], POLLIN, 0};
    // Waits 20 ms at a time for the worker's byte. A timeout or an interrupted poll just goes
    // round again.
    if (::poll(&p, 1, 20) > 0) break;
    drain(x);  // the worker may be waiting for room in a pipe
    x.d->pause.store(true);
  }
  char c;
  while (::read(x.done[0], &c, 1) < 0 && errno == EINTR) {
  }
  // Reading the byte shows that the run is over, and the join waits for the thread itself; only
  // then may the main thread use the Sim again.
  x.worker.join();
  x.running = false;
  // Picks up what the worker flushed after the last drain in the loop.
  drain(x);
}

// Reports the end in the order message, exit code, terminated. The text for an error goes to the
// client as "stderr" and the note about the instruction limit as "console"; an ordinary end has
// neither.
void tell_end(Session& x) {
  if (x.end_told) return;
  x.end_told = true;
  Sim& s = *x.s;
  if (x.d->ended == STOP_ERROR) output(x, "stderr", s.message + "\n");
  if (x.d->ended == STOP_LIMIT)
    output(x, "console",
           location_text(s, sim_next_location(s)) + "stopped after " + std::to_string(s.instructions) +
               " instructions (the limit)\n");
  x.status = debug_status(x.d->ended);
  event(x, "exited", {{"exitCode", x.status}});
  event(x, "terminated");
}

void stopped(Session& x, const char* reason, int core_number = 0) {
  json b = {{"reason", reason}, {"threadId", THREAD_ID}, {"allThreadsStopped", true}};
  // Only a stop at a breakpoint passes a number; 0 stands for none.
  if (core_number) {
    int id = wanted_id(x, core_number);
    if (id) b["hitBreakpointIds"] = json::array({id});
  }
  event(x, "stopped", std::move(b));
}

// Called from the main loop when the worker's byte has arrived. It returns the machine to the main
// thread, sends the remaining output, applies delayed breakpoint changes, and then either resumes
// the run or reports why it stopped.
void run_done(Session& x) {
  char c;
  while (::read(x.done[0], &c, 1) < 0 && errno == EINTR) {
  }
  x.worker.join();
  x.running = false;
  // Must come before any "stopped" or "exited" event, so that the client has the program's output
  // up to that point first.
  drain(x);
  Event e = x.result;
  // Done whatever ended the run, so a change made during a step takes effect here as well.
  if (x.apply_pending) {
    x.apply_pending = false;
    announce_changes(x, apply_breakpoints(x));
    // All three conditions matter. If the run met a breakpoint or ended before the pause took
    // effect, that is what gets reported, and if the user asked for a pause too, the stop must be
    // shown. A launch resumes as a continue, because the program has already begun.
    if (e.reason == REASON_PAUSE && !x.user_pause &&
        (x.kind == RUN_CONTINUE || x.kind == RUN_LAUNCH))
      return start_run(x, RUN_CONTINUE);  // paused only to change the breakpoints
  }
  // Cleared even if the run stopped for another reason, so that an old pause request does not stop
  // the next run.
  x.user_pause = false;
  switch (e.reason) {
    case REASON_END:
      return tell_end(x);
    case REASON_STEP:
      return stopped(x, "step");
    case REASON_BREAKPOINT:
      return stopped(x, "breakpoint", e.number);
    case REASON_WATCH:
      return stopped(x, "data breakpoint");
    case REASON_PAUSE:
      return stopped(x, "pause");
  }
}

// Called by both launch and configurationDone, since the client may send them in either order;
// whichever comes second starts the program. `started` makes further calls do nothing.
void begin(Session& x) {
  if (!x.launched || !x.configured || x.started) return;
  x.started = true;
  // With stopOnEntry no run is started: the program stays loaded at its beginning, and the
  // client's next request moves it.
  if (x.stop_on_entry)
    stopped(x, "entry");
  else
    start_run(x, RUN_LAUNCH);
}

// ------------------------------------------------------------ launch

bool read_object(const std::string& name, std::vector<unsigned char>& bytes, std::string* used,
                 std::string* error) {
  *used = name;
  std::FILE* f = std::fopen(name.c_str(), "rb");
  // Kept from the first attempt, because opening the name with the suffix sets errno again. The
  // message then explains the failure for the name the user gave.
  int saved = errno;
  bool suffixed = name.size() >= 4 && name.compare(name.size() - 4, 4, ".qvo") == 0;
  // Tries "prog.qvo" when "prog" cannot be opened; a name that already ends in .qvo is not given a
  // second one. *used tells the caller which file it was.
  if (!f && !suffixed && (f = std::fopen((name + ".qvo").c_str(), "rb"))) *used = name + ".qvo";
  if (!f) {
    *error = "cannot open " + name + ": " + std::strerror(saved);
    return false;
  }
  unsigned char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  // fread returns 0 both at the end of the file and on an error, so ferror has to tell them apart,
  // and before the file is closed.
  bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) *error = "cannot read " + name;
  return ok;
}

bool open_pipes(Session& x, std::string* error) {
  for (Pipe& p : x.pipes) {
    int fds[2];
    if (::pipe(fds) != 0) {
      *error = std::string("cannot make a pipe: ") + std::strerror(errno);
      return false;
    }
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    // Stored as each pipe is made, so that close_session can close those already open if a later
    // one fails.
    p.read_fd = fds[0];
    p.write = ::fdopen(fds[1], "w");
    if (!p.write) {
      *error = "cannot open a pipe";
      return false;
    }
    std::setvbuf(p.write, nullptr, _IOLBF, 4096);  // lines appear while a run goes on
  }
  return true;
}

void req_launch(Session& x, const json& req) {
  // A session loads one program at most. Later handlers may therefore rely on s and d staying in
  // place once `launched` is set.
  if (x.launched) return fail(x, req, "the program is already launched");
  std::string program, cwd, input, error;
  // -1 means that no limit was given and keeps the Sim's own; 0 is a valid value from the client.
  long long limit = -1, stop = 0;
  if (!arg_string(req, "program", &program, &error) || !arg_string(req, "cwd", &cwd, &error) ||
      !arg_string(req, "stdin", &input, &error) ||
      !arg_int(req, "limit", 0, LLONG_MAX, &limit, &error))
    return fail(x, req, error);
  if (const json* s = arg(req, "stopOnEntry")) {
    if (!s->is_boolean()) return fail(x, req, "stopOnEntry must be true or false");
    stop = s->get<bool>();
  }
  if (program.empty()) return fail(x, req, "launch needs program: the object file (.qvo)");
  // The program's path is put in front of these later, so the program sees it as its argument 0.
  std::vector<std::string> args;
  if (const json* a = arg(req, "args")) {
    if (!a->is_array()) return fail(x, req, "args must be an array of strings");
    for (const json& v : *a) {
      if (!v.is_string()) return fail(x, req, "args must be an array of strings");
      args.push_back(v.get<std::string>());
    }
  }
  // The object is named from the adapter's directory, the program's files
  // (its stdin among them) from cwd.
  if (program[0] != '/') {
    char here[PATH_MAX];
    // Made absolute before the chdir below, so that the name kept in object_name and argument 0
    // still leads to the object from the new directory.
    if (::getcwd(here, sizeof here)) program = std::string(here) + "/" + program;
  }
  std::vector<unsigned char> bytes;
  std::string used;
  if (!read_object(program, bytes, &used, &error)) return fail(x, req, error);
  // Changes the directory of the whole process, which is why the object is read before it and the
  // stdin file opened after it.
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
    return fail(x, req, "cannot change to " + cwd + ": " + std::strerror(errno));
  // Without a stdin file the program gets an empty temporary one and meets the end of its input at
  // once. It must not read the adapter's own standard input, which carries the protocol.
  std::FILE* in = input.empty() ? std::tmpfile() : std::fopen(input.c_str(), "rb");
  if (!in)
    return fail(x, req,
                "cannot open " + (input.empty() ? "a file" : input) + ": " + std::strerror(errno));
  // Built in a local pointer and moved into the session only when loading has succeeded, so after
  // an object that does not load the session still counts as not launched.
  auto s = std::make_unique<Sim>();
  s->object_name = used;
  if (limit >= 0) s->limit = static_cast<u64>(limit);
  args.insert(args.begin(), used);
  if (!sim_load(*s, bytes.data(), bytes.size(), args, error)) {
    std::fclose(in);
    while (!error.empty() && error.back() == '\n') error.pop_back();
    return fail(x, req, error.empty() ? "the object cannot be loaded" : error);
  }
  if (!open_pipes(x, &error)) {
    std::fclose(in);
    return fail(x, req, error);
  }
  x.program_in = in;
  sim_open_standard(*s, in, x.pipes[0].write, x.pipes[1].write);
  // The simulator's own messages go to the third pipe and become "console" output, apart from what
  // the program writes on handles 1 and 2.
  s->err = x.pipes[2].write;
  x.s = std::move(s);
  x.d = std::make_unique<Debugger>();
  debug_init(*x.d, *x.s);
  // Has to be set before apply_breakpoints, which does nothing while it is false.
  x.launched = true;
  x.stop_on_entry = stop;
  std::vector<Wanted*> changed = apply_breakpoints(x);
  // The answer precedes the breakpoint events, and both precede begin, which may already send
  // "stopped" or start the run.
  respond(x, req);
  announce_changes(x, changed);
  begin(x);
}

// ------------------------------------------------------------ requests

void req_initialize(Session& x, const json& req) {
  if (x.initialized) return fail(x, req, "initialize was already sent");
  x.initialized = true;
  respond(x, req,
          {{"supportsConfigurationDoneRequest", true},
           {"supportsFunctionBreakpoints", true},
           {"supportsEvaluateForHovers", true},
           {"supportsSetVariable", true},
           {"supportsTerminateRequest", false}});
  // Sent after the answer; it tells the client that it may now send its breakpoints and then
  // configurationDone.
  event(x, "initialized");
}

void req_configuration_done(Session& x, const json& req) {
  x.configured = true;
  respond(x, req);
  begin(x);
}

void req_threads(Session& x, const json& req) {
  // The machine is shown as a single thread; the same id appears in every "stopped" event.
  respond(x, req, {{"threads", json::array({{{"id", THREAD_ID}, {"name", "main"}}})}});
}

// The program is loaded, stopped and not over: else the answer is an error.
bool can_run(Session& x, const json& req) {
  // Guards the requests that move the program. It sends the error itself, so a caller that gets
  // false must return without answering again.
  if (!x.launched || !x.started) {
    fail(x, req, x.launched ? "configurationDone has not been sent" : "no program is launched");
    return false;
  }
  if (x.running) {
    fail(x, req, "the program is running");
    return false;
  }
  if (x.d->ended != STOP_NONE) {
    fail(x, req, "the program has ended");
    return false;
  }
  return true;
}

// The program is loaded and stopped (its state can be read).
bool can_look(Session& x, const json& req) {
  // Looser than can_run: it also allows looking before configurationDone and after the program has
  // ended, when the state can still be read.
  if (!x.launched) {
    fail(x, req, "no program is launched");
    return false;
  }
  if (x.running) {
    fail(x, req, "the program is running");
    return false;
  }
  return true;
}

void req_continue(Session& x, const json& req) {
  if (!can_run(x, req)) return;
  // Answered before the worker starts, so the answer is always ahead of the events the run causes.
  // req_next, req_step_in and req_step_out keep the same order.
  respond(x, req, {{"allThreadsContinued", true}});
  start_run(x, RUN_CONTINUE);
}

void req_next(Session& x, const json& req) {
  if (!can_run(x, req)) return;
  respond(x, req);
  start_run(x, RUN_NEXT);
}

void req_step_in(Session& x, const json& req) {
  if (!can_run(x, req)) return;
  respond(x, req);
  start_run(x, RUN_STEP);
}

void req_step_out(Session& x, const json& req) {
  if (!can_run(x, req)) return;
  // Checked before the answer, because a finish outside a subroutine has no return to wait for.
  if (!debug_in_call(*x.d)) return fail(x, req, "@ is not inside a subroutine");
  respond(x, req);
  start_run(x, RUN_FINISH);
}

void req_pause(Session& x, const json& req) {
  if (!x.launched) return fail(x, req, "no program is launched");
  respond(x, req);
  // A pause of a program that is already stopped succeeds and does nothing. Otherwise the
  // "stopped" event comes later, from run_done.
  if (!x.running) return;
  x.user_pause = true;
  x.d->pause.store(true);
}

void req_stack_trace(Session& x, const json& req) {
  if (!can_look(x, req)) return;
  long long first = 0, levels = 0;
  std::string error;
  if (!arg_int(req, "startFrame", 0, INT_MAX, &first, &error) ||
      !arg_int(req, "levels", 0, INT_MAX, &levels, &error))
    return fail(x, req, error);
  std::vector<Frame> frames = debug_frames(*x.d);
  json out = json::array();
  // With startFrame 2 and levels 3, ten frames give those numbered 2, 3 and 4. Levels 0, also the
  // default, means all the rest, and a start past the end gives an empty list.
  for (std::size_t k = static_cast<std::size_t>(first);
       k < frames.size() && (levels == 0 || out.size() < static_cast<std::size_t>(levels)); k++) {
    const Frame& f = frames[k];
    // The id is the index in the full list, not in the part sent, because req_scopes checks it
    // against debug_frames again. Frame 0 is the innermost. The list is rebuilt for each request,
    // so ids hold only until the program moves.
    json j = {{"id", k},
              {"name", f.function.empty() ? hex_address(f.pc) : f.function},
              {"line", f.line},
              {"column", f.line > 0 ? 1 : 0},
              {"instructionPointerReference", hex_address(f.pc)}};
    if (f.file >= 0) {
      std::string path = dap_source_path(*x.d, f.file);
      j["source"] = {{"name", last_component(path)}, {"path", path}};
    }
    out.push_back(std::move(j));
  }
  // totalFrames counts all frames, also those left out, so the client knows whether to ask for
  // more.
  respond(x, req, {{"stackFrames", out}, {"totalFrames", frames.size()}});
}

void req_scopes(Session& x, const json& req) {
  if (!can_look(x, req)) return;
  long long frame = -1;
  std::string error;
  // The upper bound keeps frame * SCOPES + 4, the largest reference made from it, within an int:
  // 536870910 * 4 + 4 = 2147483644.
  if (!arg_int(req, "frameId", 0, INT_MAX / SCOPES - 1, &frame, &error)) return fail(x, req, error);
  if (frame < 0 || static_cast<std::size_t>(frame) >= debug_frames(*x.d).size())
    return fail(x, req, "no frame " + std::to_string(frame));
  // Frame 2 has base 9, so its special registers get 9 + 2 = 11. The + 1 keeps 0 free, which in
  // the protocol means that there is nothing to expand.
  int base = static_cast<int>(frame) * SCOPES + 1;
  json out = json::array({
      {{"name", "Locals"},
       {"presentationHint", "locals"},
       {"variablesReference", base + SCOPE_LOCALS},
       {"expensive", false}},
      {{"name", "Globals"},
       {"presentationHint", "registers"},
       {"variablesReference", base + SCOPE_GLOBALS},
       {"expensive", false}},
      {{"name", "Special registers"},
       {"presentationHint", "registers"},
       {"variablesReference", base + SCOPE_SPECIAL},
       {"expensive", false}},
      {{"name", "Memory at symbols"},
       {"variablesReference", base + SCOPE_MEMORY},
       {"expensive", false}},
  });
  respond(x, req, {{"scopes", out}});
}

json variable(const std::string& name, u64 v, const std::string& expression) {
  // Values are plain numbers, so variablesReference is 0. evaluateName is the text the client can
  // send back to req_evaluate for the same value.
  return {{"name", name},
          {"value", short_value(v)},
          {"variablesReference", 0},
          {"evaluateName", expression}};
}

// The labels the memory scope shows: those in the data segments first.
std::vector<std::pair<u64, std::string>> memory_labels(const Debugger& d) {
  // Two passes over the labels, so that each group keeps the order it has in d.labels.
  std::vector<std::pair<u64, std::string>> out;
  for (const auto& l : d.labels)
    if (l.first >= DATA_SEGMENT) out.push_back(l);
  for (const auto& l : d.labels)
    if (l.first < DATA_SEGMENT) out.push_back(l);
  return out;
}

// variablesReference: frame * SCOPES + scope + 1.
bool scope_of(Session& x, long long ref, std::size_t* frame, Scope* scope) {
  // Undoes the formula: 11 gives (11 - 1) / 4 = frame 2 and (11 - 1) % 4 = scope 2, the special
  // registers. The missing-argument default 0 is refused here, as is a frame that no longer
  // exists.
  if (ref < 1) return false;
  *frame = static_cast<std::size_t>((ref - 1) / SCOPES);
  *scope = static_cast<Scope>((ref - 1) % SCOPES);
  return *frame < debug_frames(*x.d).size();
}

void req_variables(Session& x, const json& req) {
  if (!can_look(x, req)) return;
  long long ref = 0;
  std::string error;
  if (!arg_int(req, "variablesReference", 0, INT_MAX, &ref, &error)) return fail(x, req, error);
  std::size_t frame;
  Scope scope;
  if (!scope_of(x, ref, &frame, &scope)) return fail(x, req, "no variables " + std::to_string(ref));
  Debugger& d = *x.d;
  Sim& s = *x.s;
  json out = json::array();
  switch (scope) {
    case SCOPE_LOCALS: {
      // Locals depend on the frame. The other three scopes show the machine's present state, the
      // same for every frame.
      std::vector<u64> locals = dap_frame_locals(d, debug_frames(d), frame);
      for (std::size_t k = 0; k < locals.size(); k++)
        out.push_back(variable("$" + std::to_string(k), locals[k],
                               frame == 0 ? "$" + std::to_string(k) : ""));
      break;
    }
    case SCOPE_GLOBALS:
      // Starts at s.G, the first global register, and ends at $255.
      for (unsigned k = s.G; k < 256; k++)
        out.push_back(
            variable("$" + std::to_string(k), sim_get_reg(s, k), "$" + std::to_string(k)));
      break;
    case SCOPE_SPECIAL:
      for (unsigned k = 0; k < 32; k++)
        out.push_back(
            variable(debug_special_name(k), sim_get_special(s, k), debug_special_name(k)));
      break;
    case SCOPE_MEMORY:
      // Reads eight bytes at each label's address, which matches the M8[...] expression given with
      // it.
      for (const auto& [a, name] : memory_labels(d))
        out.push_back(variable(name, mem_load8(s, a), "M8[" + name + "]"));
      break;
  }
  // An outer frame's local has no expression: "$1" would be evaluated as the innermost frame's
  // register. The empty placeholder is removed so that the client does not try it.
  for (json& v : out)
    if (v["evaluateName"] == "") v.erase("evaluateName");
  respond(x, req, {{"variables", out}});
}

void req_set_variable(Session& x, const json& req) {
  if (!can_look(x, req)) return;
  long long ref = 0;
  std::string name, value, error;
  if (!arg_int(req, "variablesReference", 0, INT_MAX, &ref, &error) ||
      !arg_string(req, "name", &name, &error) || !arg_string(req, "value", &value, &error))
    return fail(x, req, error);
  std::size_t frame;
  Scope scope;
  if (!scope_of(x, ref, &frame, &scope)) return fail(x, req, "no variables " + std::to_string(ref));
  // debug_set works on the current registers, so setting "$1" in an outer frame would change the
  // innermost frame's instead.
  if (scope == SCOPE_LOCALS && frame > 0)
    return fail(x, req, "only the innermost frame's registers can be set");
  Value v = debug_eval(*x.d, value);
  if (!v.ok) return fail(x, req, v.error);
  // In the memory scope the names are labels, so the target is rebuilt in the form req_variables
  // gave as evaluateName.
  std::string target = scope == SCOPE_MEMORY ? "M8[" + name + "]" : name;
  // A name beginning with M could be taken as a memory target by debug_set, so it is refused in
  // the register scopes.
  if (scope != SCOPE_MEMORY && (name.empty() || name[0] == 'M'))
    return fail(x, req, "no register " + name);
  error = debug_set(*x.d, target, v.v);
  if (!error.empty()) return fail(x, req, error);
  // Read back from the target, so that the client shows what it now holds; the value asked for is
  // used only if reading fails.
  Value now = debug_eval(*x.d, target);
  respond(x, req, {{"value", short_value(now.ok ? now.v : v.v)}, {"variablesReference", 0}});
}

std::string trim(std::string t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(0, 1);
  while (!t.empty() &&
         (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
    t.pop_back();
  return t;
}

// An expression as `print` shows it; `set TARGET = VALUE` as `set` does.
void req_evaluate(Session& x, const json& req) {
  if (!can_look(x, req)) return;
  std::string text, error;
  if (!arg_string(req, "expression", &text, &error)) return fail(x, req, error);
  text = trim(text);
  // The text was trimmed first, so leading blanks do not hide the command. The blank after "set"
  // is required.
  if (text.compare(0, 4, "set ") == 0) {
    std::size_t eq = text.find('=');
    if (eq == std::string::npos) return fail(x, req, "set needs TARGET = VALUE");
    // The first four characters are "set ", so '=' is at 4 or later and eq - 4 cannot wrap. In
    // "set $1 = 5" it is at 7, which gives the target "$1" and the value " 5".
    std::string target = trim(text.substr(4, eq - 4));
    Value v = debug_eval(*x.d, text.substr(eq + 1));
    if (!v.ok) return fail(x, req, v.error);
    if (std::string e = debug_set(*x.d, target, v.v); !e.empty()) return fail(x, req, e);
    // After a successful set the target is evaluated like any expression, so the answer shows the
    // new value.
    text = target;
  }
  Value v = debug_eval(*x.d, text);
  if (!v.ok) return fail(x, req, v.error);
  std::string result = debug_format_line(v.v, v.width);
  // For a label the value is its address; the eight bytes stored there are shown on a second line.
  if (v.label) result += "\nM8[" + text + "] = " + debug_format_line(mem_load8(*x.s, v.v), 8);
  respond(x, req, {{"result", result}, {"variablesReference", 0}});
}

void req_disconnect(Session& x, const json& req) {
  // The run is stopped before the answer, so that no program output or stop event follows it.
  stop_run(x);
  respond(x, req);
  x.quit = true;
}

struct Request {
  const char* command;
  void (*run)(Session&, const json&);
};

// Searched from top to bottom by exact name in dispatch. A new request needs its handler here and
// nothing else to be reachable.
const Request REQUESTS[] = {
    {"initialize", req_initialize},
    {"launch", req_launch},
    {"setBreakpoints", req_set_breakpoints},
    {"setFunctionBreakpoints", req_set_function_breakpoints},
    {"configurationDone", req_configuration_done},
    {"threads", req_threads},
    {"stackTrace", req_stack_trace},
    {"scopes", req_scopes},
    {"variables", req_variables},
    {"setVariable", req_set_variable},
    {"continue", req_continue},
    {"next", req_next},
    {"stepIn", req_step_in},
    {"stepOut", req_step_out},
    {"pause", req_pause},
    {"evaluate", req_evaluate},
    {"disconnect", req_disconnect},
};

void dispatch(Session& x, const std::string& body) {
  // With exceptions turned off a syntax error yields a discarded value, tested next. Without a
  // valid seq and command there is nothing to answer to, so such a message is only noted on the
  // console.
  json req = json::parse(body, nullptr, false);
  if (req.is_discarded() || !req.is_object() || req.value("type", json()) != "request" ||
      !req.contains("command") || !req["command"].is_string() || !req.contains("seq") ||
      !req["seq"].is_number_integer()) {
    output(x, "console", "qvsim: ignored a message that is not a request\n");
    return;
  }
  std::string command = req["command"].get<std::string>();
  // disconnect is let through as well, so that a client can leave before it has initialized.
  if (!x.initialized && command != "initialize" && command != "disconnect")
    return fail(x, req, "the first request must be initialize");
  for (const Request& r : REQUESTS)
    if (command == r.command) {
      // The JSON library throws when a value has an unexpected type. Caught here, that becomes a
      // failed response and the session goes on.
      try {
        r.run(x, req);
      } catch (const std::exception& e) {
        fail(x, req, std::string("bad arguments: ") + e.what());
      }
      return;
    }
  fail(x, req, "unknown request " + command);
}

// ------------------------------------------------------------ framing

bool header_is(const std::string& line, const char* name) {
  std::size_t n = std::strlen(name);
  if (line.size() < n) return false;
  for (std::size_t k = 0; k < n; k++)
    if (std::tolower(static_cast<unsigned char>(line[k])) !=
        std::tolower(static_cast<unsigned char>(name[k])))
      return false;
  return true;
}

// Takes the complete messages out of x.input. False when the framing is
// broken beyond repair (a header without a usable Content-Length).
bool take_messages(Session& x) {
  // One read may bring several messages, so the loop goes on until the input runs out. Returning
  // true means that more bytes are needed; whatever is left stays in x.input for the next call.
  while (!x.quit) {
    // The rest of a refused body goes before anything is taken as a header, since the body itself
    // could contain text that looks like one. It may take many calls until skip reaches 0.
    if (x.skip) {
      std::size_t n = std::min(x.skip, x.input.size());
      x.input.erase(0, n);
      x.skip -= n;
      if (x.skip) return true;
    }
    std::size_t end = x.input.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (x.input.size() > MAX_HEADER) {
        output(x, "console", "qvsim: a message header is too long\n");
        return false;
      }
      return true;
    }
    std::size_t length = 0;
    bool found = false;
    for (std::size_t at = 0; at < end && !found;) {
      std::size_t eol = x.input.find("\r\n", at);
      // The last header line ends where the blank line begins, so `end` serves as its end.
      if (eol == std::string::npos || eol > end) eol = end;
      std::string line = x.input.substr(at, eol - at);
      at = eol + 2;
      if (!header_is(line, "Content-Length:")) continue;
      std::string digits = trim(line.substr(15));
      // Only plain digits pass: a sign, an empty value or other text leaves `found` false and ends
      // the session, as the start of the next message could not be known.
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) break;
      found = true;
      // Past 18 digits it is huge anyway: skipping it stops at the end of the input.
      length = digits.size() > 18 ? ~std::size_t{0} : std::stoull(digits);
    }
    bool huge = length > MAX_MESSAGE;
    if (!found) {
      output(x, "console", "qvsim: a message without a valid Content-Length\n");
      return false;
    }
    if (huge) {
      output(x, "console",
             "qvsim: refused a message of " + std::to_string(length) + " bytes (the limit is " +
                 std::to_string(MAX_MESSAGE) + ")\n");
      // The header goes now and the body is dropped as it comes in, so the stream stays in step
      // and the next message can be read normally.
      x.input.erase(0, end + 4);
      x.skip = length;
      continue;
    }
    // The body is not complete. Nothing has been removed, so the header is simply parsed again
    // when more has arrived.
    if (x.input.size() < end + 4 + length) return true;
    std::string body = x.input.substr(end + 4, length);
    // Removed before the dispatch, so x.input already begins at the next message whatever the
    // handler does.
    x.input.erase(0, end + 4 + length);
    dispatch(x, body);
  }
  return true;
}

void close_session(Session& x) {
  // The worker must be gone before anything is closed, since it uses the Sim and writes to the
  // pipes. The pipes exist only after a launch got that far, hence the tests below.
  stop_run(x);
  if (x.s) sim_close_all(*x.s);
  for (Pipe& p : x.pipes) {
    if (p.write) std::fclose(p.write);
    if (p.read_fd >= 0) ::close(p.read_fd);
  }
  if (x.program_in) std::fclose(x.program_in);
}

}  // namespace

int dap_serve(int in_fd, int out_fd) {
  Session x;
  x.in_fd = in_fd;
  x.out_fd = out_fd;
  // Made once for the whole session and shared by its runs, one after another.
  if (::pipe(x.done) != 0) return 1;
  int status = 0;
  char buf[65536];
  bool input_open = true;
  while (!x.quit && input_open) {
    // Room for the client's input, the worker's pipe and the three output pipes. The first two
    // have fixed places, 0 and 1, which the tests after the poll rely on.
    pollfd fds[5];
    int n = 0;
    fds[n++] = {x.in_fd, POLLIN, 0};
    fds[n++] = {x.done[0], POLLIN, 0};
    for (Pipe& p : x.pipes)
      if (p.read_fd >= 0) fds[n++] = {p.read_fd, POLLIN, 0};
    // When idle it waits without limit. During a run it wakes at least every 100 ms so that the
    // lines below can repeat a pause request the worker may have cleared.
    int ready = ::poll(fds, static_cast<nfds_t>(n), x.running ? 100 : -1);
    if (ready < 0 && errno != EINTR) break;
    if (x.running && x.user_pause) x.d->pause.store(true);  // see stop_run
    if (x.running && x.apply_pending && (x.kind == RUN_CONTINUE || x.kind == RUN_LAUNCH))
      x.d->pause.store(true);
    drain(x);
    // Handled before the client's input, so that a request arriving together with the end of a run
    // finds the machine stopped. A poll that was interrupted leaves revents at 0, and neither
    // branch is taken.
    if (fds[1].revents & POLLIN) run_done(x);
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t k = ::read(x.in_fd, buf, sizeof buf);
      if (k < 0 && errno == EINTR) continue;
      // The client closed its end or the read failed; this ends the session like a disconnect, but
      // without an answer.
      if (k <= 0) {
        input_open = false;
        break;
      }
      x.input.append(buf, static_cast<std::size_t>(k));
      // Broken framing is the one thing after the start that makes the result 1. The program's own
      // exit status is not returned; it went to the client in the "exited" event.
      if (!take_messages(x)) status = 1;
      if (status) break;
    }
  }
  // Reached from every way out of the loop. It joins a worker still running, without which
  // destroying the Session would terminate the process, and it needs the `done` pipe, so that is
  // closed afterwards.
  close_session(x);
  ::close(x.done[0]);
  ::close(x.done[1]);
  return status;
}

}  // namespace sim
