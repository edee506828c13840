// What the engine and a Lua worker process (worker.h) say to each other.
//
// Both directions are a stream of frames on one socket: an 8-byte
// little-endian length of what follows, a kind byte, then the payload.
// Inside a payload, integers are fixed-width little-endian, a text is its
// 8-byte length and its bytes as they are (NUL bytes and invalid UTF-8
// included), an optional text a 0 or 1 byte and the text after a 1, and a
// JSON value is tagged (null, false, true, signed, unsigned, float as its
// bits, text, array and object with their counts) and written and read with
// stacks of their own, so a value of any depth crosses, each number keeping
// its kind. Nothing is interpreted on the way: a run's inputs and results
// arrive exactly as they left.
//
// The engine sends
//   kImage         a JSON value, the package object of the handler runs
//                  that follow (sent once for as long as it stays the same);
//   kRegistration  a RegisterLintInput: the worker runs
//                  register_pipeline_lint_script and replies
//                  kRegistrations or kFailure;
//   kHandler       a RegisteredLintInput whose package is either none or the
//                  last image: the worker runs lint_registered_target_script
//                  and replies kFindings or kFailure.
// The worker replies one frame per run: kRegistrations or kFindings, kFailure
// with the run's error, kThrew with the text of an exception the run threw
// (which it never should), or, when its CPU limit stopped the run, kStopped
// with the run's step (run_step.h) and then nothing more.
//
// Decoding checks every length against the bytes present: a malformed frame
// is refused as a whole (nullopt), never read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lua_lint/handler.h"
#include "lua_lint/registration.h"
#include "lua_lint/worker.h"
#include "platform/json/json.h"

namespace vesnar::lua_lint::protocol {

// Bumped whenever a frame or an argument changes: the engine passes it to
// the worker, which refuses to serve another one (a worker of another
// build).
inline constexpr std::string_view kVersion = "vesnar-lua-worker/2";

// The worker's second argument: how its runs read the clocks.
std::string_view clocks_argument(WorkerClocks clocks) noexcept;
std::optional<WorkerClocks> clocks_from_argument(std::string_view argument) noexcept;

enum class FrameKind : std::uint8_t {
  kImage = 1,
  kRegistration = 2,
  kHandler = 3,
  kRegistrations = 4,
  kFindings = 5,
  kFailure = 6,
  kStopped = 7,
  kThrew = 8,
};

// Bytes before a frame's payload: its length, then its kind.
inline constexpr std::size_t kFrameHeader = 9;

struct Frame {
  FrameKind kind;
  std::string_view payload;
};

// The first whole frame at the start of `bytes` and its size in bytes, or
// nothing while the frame is incomplete. `declared` receives the size the
// frame announces as soon as its header is there, so a reader can refuse a
// frame too large before reading it.
struct FrameStart {
  std::optional<Frame> frame;
  std::size_t size = 0;
  std::optional<std::uint64_t> declared;
};
FrameStart split_frame(std::string_view bytes) noexcept;

// --- engine to worker ------------------------------------------------------

std::string image_frame(const platform::json::Value& package);
std::string registration_frame(const RegisterLintInput& input);
// The handler run of `input`, whose package goes as a flag: the worker's
// image when `with_image`, none (JSON null) otherwise.
std::string handler_frame(const RegisteredLintInput& input, bool with_image);

std::optional<platform::json::Value> read_image(std::string_view payload);
std::optional<RegisterLintInput> read_registration(std::string_view payload);
// The input without its package, and whether it takes the worker's image.
struct HandlerRequest {
  RegisteredLintInput input;
  bool with_image = false;
};
std::optional<HandlerRequest> read_handler(std::string_view payload);

// --- worker to engine ------------------------------------------------------

std::string registrations_frame(const std::vector<RawCustomLintRegistration>& registrations);
std::string findings_frame(const RegisteredLintOutputs& outputs);
std::string failure_frame(std::string_view message);
std::string threw_frame(std::string_view what);

std::optional<std::vector<RawCustomLintRegistration>> read_registrations(std::string_view payload);
std::optional<RegisteredLintOutputs> read_findings(std::string_view payload);
// The text of a kFailure, kStopped or kThrew frame.
std::optional<std::string> read_text(std::string_view payload);

// Writes the kStopped frame of `step` into `buffer` (a step longer than fits
// is cut): its size. Allocates nothing and is async-signal-safe, for the
// worker's signal handler.
std::size_t write_stopped_frame(const char* step, char* buffer, std::size_t size) noexcept;

}  // namespace vesnar::lua_lint::protocol
