// One handler run: execute the lint file again in a fresh sandbox, call the
// named global handler with the package object and one target's data
// object, and read its findings.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"
#include "platform/json/json.h"

namespace vesnar::lua_lint {

class JsonImage;
class LuaSandbox;

// Bounds of what one handler run may return. A finding's message, path or
// field is at most kMaxRunText bytes (sandbox.h); longer ones fail the run.
// All findings of a run together count at most the run's findings limit,
// each counting its message, its path, the rule's help (which its
// diagnostic carries) and kFindingOverhead for the rest of its diagnostic
// (rule, target, location); past the limit the run keeps the findings that
// fit, in order, and counts the rest as left out. The runner sets the limit
// in proportion to the package (kFindingsFloor plus kFindingsPerEntity per
// entity, shared by the rule's targets), so a rule may report on every
// entity of any package, while a run flooding its result stays bounded.
inline constexpr std::size_t kFindingsFloor = 1024 * 1024;
inline constexpr std::size_t kFindingsPerEntity = 1024;
inline constexpr std::size_t kFindingOverhead = 256;

// What one handler run is given.
struct RegisteredLintInput {
  std::string path;                  // the registration's lint file path
  std::string source;                // the lint file's text
  std::string handler;               // the handler's global function name
  // The package object, built once per registration and shared read-only by
  // its runs (a run may outlive its caller after a timeout); each run reads
  // it through lazy tables (lazy_json.h). Null stands for JSON null.
  std::shared_ptr<const JsonImage> package;
  platform::json::Value context;     // the target instance's data object
  std::size_t help_size = 0;         // bytes of the rule's help, which every finding carries
  std::size_t findings_limit = kFindingsFloor;  // bytes all findings of the run may count
};

// One finding returned by a handler.
struct RegisteredCustomLintOutput {
  std::string message;               // may be empty; escaped as script text (script_text.h)
  std::optional<std::string> path;   // "path", else "field", else absent

  friend bool operator==(const RegisteredCustomLintOutput&, const RegisteredCustomLintOutput&) = default;
};

// What one handler run returned: the findings within its limit, in order,
// and how many more it returned past the limit.
struct RegisteredLintOutputs {
  std::vector<RegisteredCustomLintOutput> findings;
  std::size_t left_out = 0;
};

// Runs one handler synchronously (callers run it on the blocking pool
// through bounded_lua_task, label "custom lint"). Both arguments are handed
// over outside the script's memory budget (LuaSandbox::HandoverScope).
// Returns the findings, or:
//   "failed to execute custom lint: {}"   the chunk failed
//   "custom lint handler is invalid: {}"  the handler global is not a function
//   "failed to prepare Lua package: {}", "failed to prepare Lua context: {}"
//   "custom lint failed: {}"              the handler failed or tripped a limit
//   an error of registered_outputs_from_lua, or a state set-up error.
error::Result<RegisteredLintOutputs> lint_registered_target_script(const RegisteredLintInput& input);

// Converts the handler's result at `index` of the sandbox's stack: nil gives
// no finding; a table gives one finding per element 1, 2, ... (read without
// metamethods, up to the first nil), each element a table whose "message"
// (required), "path" and "field" are read with metamethods honoured. The
// message is escaped as script text (script_text.h). The
// first finding that would take the findings past `findings_limit` bytes
// (see kFindingsFloor), and every element after it, are left out: counted,
// not kept (those after it not read either). Errors:
//   "custom lint must return a list of diagnostics, got {}" (the type name)
//   "custom lint returned an invalid diagnostic: {}"
//   "custom lint diagnostic must contain message"
//   "custom lint message is invalid: {}", "custom lint path is invalid: {}",
//   "custom lint field is invalid: {}"
//   "custom lint {message|path|field} is too long: {} bytes, over the limit
//   of 65,536" (figures grouped)
//   "custom lint failed: " and LuaSandbox::trip_text when the run is (or
//   gets) tripped.
// `help_size` is the size of the help every finding carries.
// A failure discards the findings already read. Texts are charged to the
// run's memory, and each "/" of a finding's pointer as one more text (the
// host keeps a pointer as its tokens). Safe to call outside a protected call.
error::Result<RegisteredLintOutputs> registered_outputs_from_lua(LuaSandbox& sandbox, int index,
                                                                 std::size_t help_size = 0,
                                                                 std::size_t findings_limit = kFindingsFloor);

}  // namespace vesnar::lua_lint
