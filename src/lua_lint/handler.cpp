// Handler runs and the conversion of their findings.
#include "lua_lint/handler.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "lua_lint/convert.h"
#include "lua_lint/lazy_json.h"
#include "lua_lint/run_step.h"
#include "lua_lint/sandbox.h"
#include "lua_lint/script_text.h"
#include "platform/text/digits.h"

namespace vesnar::lua_lint {

namespace {

constexpr char kHandlerFailed[] = "custom lint failed: ";

}  // namespace

error::Result<RegisteredLintOutputs> registered_outputs_from_lua(LuaSandbox& sandbox, int index,
                                                                 std::size_t help_size, std::size_t findings_limit) {
  lua_State* L = sandbox.state();
  index = lua_absindex(L, index);
  RegisteredLintOutputs outputs;
  std::optional<std::string> failure;
  // Prefix of the read under way, for a Lua error raised by a metamethod.
  std::string reading(kHandlerFailed);
  // What the findings read so far will hold in the host.
  std::size_t size = 0;
  if (!lua_checkstack(L, 1)) return error::failf("{}{}", kHandlerFailed, kMemoryErrorText);
  lua_pushvalue(L, index);
  int status = sandbox.protect(
      [&](lua_State* L) {
        int type = lua_type(L, 1);
        if (type == LUA_TNIL) return;
        if (type != LUA_TTABLE) {
          failure = "custom lint must return a list of diagnostics, got " + std::string(lua_value_type_name(L, 1));
          return;
        }
        luaL_checkstack(L, 4, nullptr);
        // A field read of one finding, as optional text.
        auto read = [&](int element, const char* key) -> std::optional<std::string> {
          reading = fmt::format("custom lint {} is invalid: ", key);
          lua_getfield(L, element, key);
          // Measured before anything is copied.
          if (lua_type(L, -1) == LUA_TSTRING && lua_rawlen(L, -1) > kMaxRunText) {
            failure = fmt::format("custom lint {} is too long: {} bytes, over the limit of {}", key,
                                  platform::text::group_digits(lua_rawlen(L, -1)),
                                  platform::text::group_digits(kMaxRunText));
            return std::nullopt;
          }
          auto text = read_optional_text(sandbox, L, -1);
          lua_pop(L, 1);
          if (!text) {
            failure = reading + text.error();
            return std::nullopt;
          }
          reading = kHandlerFailed;
          return std::move(*text);
        };
        for (lua_Integer i = 1;; ++i) {
          if (lua_rawgeti(L, 1, i) == LUA_TNIL) break;
          int element = lua_gettop(L);
          if (lua_type(L, element) != LUA_TTABLE) {
            failure = "custom lint returned an invalid diagnostic: " +
                      conversion_error(lua_value_type_name(L, element), "table");
            return;
          }
          auto message = read(element, "message");
          if (failure) return;
          if (!message) {
            failure = "custom lint diagnostic must contain message";
            return;
          }
          // The message leaves the sandbox escaped; what escaping adds is
          // charged as the text was.
          std::string shown = escaped_script_text(*message);
          if (shown.size() > message->size()) sandbox.charge(L, shown.size() - message->size());
          *message = std::move(shown);
          auto path = read(element, "path");
          if (failure) return;
          // "field" is read, and can fail, even when "path" is present.
          auto field = read(element, "field");
          if (failure) return;
          std::optional<std::string> pointer = path ? std::move(path) : std::move(field);
          size += kFindingOverhead + message->size() + (pointer ? pointer->size() : 0) + help_size;
          lua_pop(L, 1);
          if (size > findings_limit) {
            // This finding and every one after it are left out, unread.
            for (lua_Integer rest = i; lua_rawgeti(L, 1, rest) != LUA_TNIL; ++rest) {
              lua_pop(L, 1);
              ++outputs.left_out;
            }
            return;
          }
          // The finding itself, and one text per pointer token, which is how
          // the host keeps a pointer once it has placed the finding.
          const auto tokens = pointer ? static_cast<std::size_t>(std::ranges::count(*pointer, '/')) : 0;
          sandbox.charge(L, tokens * kChargePerItem);
          outputs.findings.push_back(RegisteredCustomLintOutput{std::move(*message), std::move(pointer)});
        }
      },
      1);
  // A read refused memory fails as that read; any other trip as the run.
  if (sandbox.tripped() && status != LUA_ERRMEM) {
    if (status != LUA_OK && status != kStackExhausted) lua_pop(L, 1);
    return error::failf("{}{}", kHandlerFailed, sandbox.trip_text());
  }
  if (status != LUA_OK) return error::fail(reading + sandbox.failure_text(status));
  if (failure) return error::fail(std::move(*failure));
  return outputs;
}

error::Result<RegisteredLintOutputs> lint_registered_target_script(const RegisteredLintInput& input) {
  RunStep step("failed to execute custom lint: ");
  auto made = custom_lint_lua();
  if (!made) return std::unexpected(std::move(made.error()));
  LuaSandbox& sandbox = **made;
  std::optional<std::string> failure;
  std::optional<error::Result<RegisteredLintOutputs>> outputs;
  try {
    int status = sandbox.protect([&](lua_State* L) {
      if (auto error = sandbox.execute(input.source, lua_chunk_name(input.path))) {
        failure = std::string(step) + *error;
        return;
      }

      step = "custom lint handler is invalid: ";
      if (auto error = sandbox.push_global(input.handler)) {
        failure = std::string(step) + *error;
        return;
      }
      if (lua_type(L, -1) != LUA_TFUNCTION) {
        failure = std::string(step) + conversion_error(lua_value_type_name(L, -1), "function");
        return;
      }

      // The two arguments are converted in protected calls of their own so
      // that their failures carry their own prefix.
      step = "failed to prepare Lua package: ";
      int converted = sandbox.protect([&](lua_State* L) {
        if (input.package) {
          push_lazy_json(sandbox, L, *input.package);
        } else {
          lua_pushlightuserdata(L, nullptr);
        }
        return 1;
      }, 0, 1);
      if (converted == LUA_OK) {
        step = "failed to prepare Lua context: ";
        converted = sandbox.protect([&](lua_State* L) {
          LuaSandbox::HandoverScope handover(sandbox);
          push_json(sandbox, L, input.context);
          return 1;
        }, 0, 1);
      }
      if (converted != LUA_OK) {
        failure = std::string(step) + sandbox.failure_text(converted);
        return;
      }

      step = kHandlerFailed;
      if (auto error = sandbox.step_result(lua_pcall(L, 2, 1, 0))) {
        failure = std::string(step) + *error;
        return;
      }
      outputs.emplace(registered_outputs_from_lua(sandbox, -1, input.help_size, input.findings_limit));
    });
    if (status != LUA_OK) failure = std::string(step) + sandbox.failure_text(status);
  } catch (const LuaPanic& panic) {
    failure = std::string(step) + "runtime error: " + escaped_script_text(panic.what());
  }
  if (failure) return error::fail(std::move(*failure));
  return std::move(*outputs);
}

}  // namespace vesnar::lua_lint
