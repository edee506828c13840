// The bounded `print`: what a script prints still goes to the host's
// standard output, but within a budget per state, made harmless for a
// terminal, and without ever blocking the run.
//
//   - Arguments are converted as the stock print does (tostring, tabs
//     between, a newline at the end) and written as every script text
//     leaving the sandbox is (script_text.h): control characters other than
//     tab, the characters that reorder or break a line, and bytes that are
//     not UTF-8 as \xHH, one escape per byte, so each call writes one line
//     that reads as it was written.
//   - A state writes at most kPrintBudget bytes. The first character that
//     does not fit ends its output for good; a line cut short is closed with
//     a newline (counted in the budget).
//   - Output is kept in a buffer and written in pieces of at most PIPE_BUF
//     bytes, the last when the state is closed. Writes never wait: standard
//     output is written through a non-blocking file description of its own
//     (a pipe, FIFO or terminal is reopened through /proc/self/fd/1; a
//     socket is sent to without waiting; a file is written as it is). What
//     standard output does not take at once, and everything after it, is
//     dropped, so a run's output is always a prefix of what it printed and a
//     full pipe nobody reads costs the run nothing. A budget's worth fits an
//     empty pipe, so a reader that keeps up loses nothing.
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <string_view>

#include "lua_lint/bounded_internal.h"
#include "lua_lint/script_text.h"

namespace vesnar::lua_lint::bounded {
namespace {

// Standard output as it is when a state first writes to it.
class StandardOutput {
 public:
  StandardOutput() = default;
  StandardOutput(const StandardOutput&) = delete;
  StandardOutput& operator=(const StandardOutput&) = delete;
  ~StandardOutput() {
    if (kind_ == Kind::kReopened) ::close(fd_);
  }

  // Writes `bytes` without blocking; false when standard output took less
  // than all of them (full, closed or failing).
  bool write(std::string_view bytes) {
    if (kind_ == Kind::kUnopened) open();
    while (!bytes.empty()) {
      ssize_t written = -1;
      switch (kind_) {
        case Kind::kNowhere:
        case Kind::kUnopened:
          return false;
        case Kind::kSocket:
          written = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          break;
        case Kind::kFile:
        case Kind::kReopened:
          written = ::write(fd_, bytes.data(), bytes.size());
          break;
      }
      if (written > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(written));
      } else if (written < 0 && errno == EINTR) {
        continue;
      } else {
        return false;
      }
    }
    return true;
  }

 private:
  enum class Kind { kUnopened, kNowhere, kFile, kSocket, kReopened };

  void open() {
    kind_ = Kind::kNowhere;
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) return;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
      // Writing to a file does not wait for a reader.
      kind_ = Kind::kFile;
      fd_ = STDOUT_FILENO;
    } else if (S_ISSOCK(st.st_mode)) {
      kind_ = Kind::kSocket;
      fd_ = STDOUT_FILENO;
    } else {
      // A pipe, FIFO or terminal: a description of our own, so that
      // O_NONBLOCK does not change the host's. A FIFO without a reader
      // refuses (ENXIO), as does a system without /proc: nothing is written.
      const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return;
      kind_ = Kind::kReopened;
      fd_ = fd;
    }
  }

  Kind kind_ = Kind::kUnopened;
  int fd_ = -1;
};

// The output of one state: a full userdata, upvalue 2 of its print.
struct ScriptOutput {
  StandardOutput out;
  std::string pending;  // escaped, not yet written
  std::size_t used = 0;  // bytes of the budget taken
  bool finished = false;  // nothing more is written in this state
  bool at_line_start = true;

  void flush() {
    if (!pending.empty() && !out.write(pending)) finished = true;
    pending.clear();
  }

  // Adds bytes to the buffer, writing it first when they would take it past
  // PIPE_BUF: writes of at most PIPE_BUF bytes reach a pipe whole, so runs
  // printing at the same time (one abandoned after its timeout) do not tear
  // each other's pieces apart.
  void put(std::string_view bytes) {
    if (pending.size() + bytes.size() > PIPE_BUF) flush();
    if (!finished) pending += bytes;
  }

  // Appends one unit (a character as it is or its escapes); false, and the
  // output finished, when it does not fit the budget with room to close
  // the line.
  bool append(std::string_view unit) {
    if (finished) return false;
    const bool newline = unit == "\n";
    if (used + unit.size() + (newline ? 0 : 1) > kPrintBudget) {
      if (!at_line_start) put("\n");
      flush();
      finished = true;
      return false;
    }
    put(unit);
    used += unit.size();
    at_line_start = newline;
    return !finished;
  }

  void append_escaped(std::string_view bytes) {
    put_script_text(bytes, [this](std::string_view unit) { return append(unit); });
  }
};

int close_output(lua_State* L) {
  auto* output = static_cast<ScriptOutput*>(lua_touserdata(L, 1));
  if (!output->finished) output->flush();
  output->~ScriptOutput();
  return 0;
}

// Upvalues: 1 control, 2 the state's ScriptOutput.
int base_print(lua_State* L) {
  Meter meter(L, control_of(L));
  auto* output = static_cast<ScriptOutput*>(lua_touserdata(L, lua_upvalueindex(2)));
  const int n = lua_gettop(L);
  for (int i = 1; i <= n; ++i) {
    meter.charge(1 + conversion_steps(L, i, false, true));
    std::size_t size = 0;
    const char* text = luaL_tolstring(L, i, &size);
    if (!output->finished) {
      if (i > 1) output->append("\t");
      const std::size_t before = output->used;
      output->append_escaped(std::string_view(text, size));
      meter.charge((output->used - before) / kDecodedBytesPerStep);
    }
    lua_pop(L, 1);
  }
  if (!output->finished) output->append("\n");
  return 0;
}

}  // namespace

void install_print(lua_State* L, int globals, void* control) {
  lua_pushlightuserdata(L, control);
  void* block = lua_newuserdatauv(L, sizeof(ScriptOutput), 0);
  new (block) ScriptOutput();
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, close_output);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  lua_pushcclosure(L, base_print, 2);
  lua_setfield(L, globals, "print");
}

}  // namespace vesnar::lua_lint::bounded
