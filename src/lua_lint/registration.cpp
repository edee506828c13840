// The registration run and the host function `rule` handed to `register`.
#include "lua_lint/registration.h"

#include <string_view>
#include <utility>

#include "lua_lint/convert.h"
#include "lua_lint/run_step.h"
#include "lua_lint/sandbox.h"
#include "lua_lint/script_text.h"

namespace vesnar::lua_lint {

namespace {

constexpr std::string_view kExpectsTable = "lint:rule expects a single registration table";

// What `rule` shares with the run: the sandbox and the list it fills.
struct RegistrationRun {
  LuaSandbox& sandbox;
  std::vector<RawCustomLintRegistration> registrations;
};

// Reads field `key` of the table at `table` (metamethods honoured) as
// optional text; a value that cannot be text fails `rule`.
std::optional<std::string> registration_field(RegistrationRun& run, lua_State* L, int table, const char* key) {
  lua_getfield(L, table, key);
  auto text = read_optional_text(run.sandbox, L, -1);
  lua_pop(L, 1);
  if (!text) run.sandbox.raise_host_error(L, text.error());
  return std::move(*text);
}

std::string required_registration_string(RegistrationRun& run, lua_State* L, int table, const char* key) {
  auto text = registration_field(run, L, table, key);
  if (!text || text->empty()) run.sandbox.raise_host_error(L, std::string("registration must contain ") + key);
  return std::move(*text);
}

// Accepts rule(t), lint:rule(t) and f(anything, t).
int registration_arg_table(lua_State* L) {
  int count = lua_gettop(L);
  int table = count == 1 ? 1 : count == 2 ? 2 : 0;
  if (table == 0 || lua_type(L, table) != LUA_TTABLE) return 0;
  return table;
}

RawCustomLintRegistration registration_from_lua_table(RegistrationRun& run, lua_State* L, int table) {
  RawCustomLintRegistration registration;
  if (auto target = registration_field(run, L, table, "target")) registration.target = std::move(*target);
  registration.id = required_registration_string(run, L, table, "id");
  // Shown as they are written wherever the rule's diagnostics go.
  registration.title = escaped_script_text(required_registration_string(run, L, table, "title"));
  registration.help = escaped_script_text(required_registration_string(run, L, table, "help"));
  registration.severity = registration_field(run, L, table, "severity");
  registration.handler = required_registration_string(run, L, table, "handler");
  return registration;
}

int rule(lua_State* L) {
  auto& run = *static_cast<RegistrationRun*>(lua_touserdata(L, lua_upvalueindex(1)));
  auto body = [&run](lua_State* L) {
    luaL_checkstack(L, 4, nullptr);
    int table = registration_arg_table(L);
    if (table == 0) run.sandbox.raise_host_error(L, kExpectsTable);
    RawCustomLintRegistration registration = registration_from_lua_table(run, L, table);
    run.sandbox.charge(L, 0);  // the record itself
    run.registrations.push_back(std::move(registration));
    return 0;
  };
  return call_host(L, body);
}

}  // namespace

error::Result<std::vector<RawCustomLintRegistration>> register_pipeline_lint_script(const RegisterLintInput& input) {
  // Prefix of the step under way, for a failure of the host's own work in it.
  RunStep step("failed to execute custom lint: ");
  auto made = custom_lint_lua();
  if (!made) return std::unexpected(std::move(made.error()));
  LuaSandbox& sandbox = **made;
  RegistrationRun run{sandbox, {}};
  std::optional<std::string> failure;
  try {
    int status = sandbox.protect([&](lua_State* L) {
      if (auto error = sandbox.execute(input.source, lua_chunk_name(input.path))) {
        failure = std::string(step) + *error;
        return;
      }

      step = "custom lint has invalid register function: ";
      if (auto error = sandbox.push_global("register")) {
        failure = std::string(step) + *error;
        return;
      }
      if (lua_isnil(L, -1)) {
        failure = "custom lint must define register(lint)";
        return;
      }
      if (lua_type(L, -1) != LUA_TFUNCTION) {
        failure = std::string(step) + conversion_error(lua_value_type_name(L, -1), "function");
        return;
      }

      step = "failed to prepare custom lint API: ";
      lua_createtable(L, 0, 1);
      lua_pushlightuserdata(L, &run);
      lua_pushcclosure(L, &rule, 1);
      lua_setfield(L, -2, "rule");

      step = "custom lint registration failed: ";
      if (auto error = sandbox.step_result(lua_pcall(L, 1, 0, 0))) {
        failure = std::string(step) + *error;
        return;
      }

      // Handlers may be defined anywhere in the chunk, even by register
      // itself, so they are looked up only now. A lookup that fails finds
      // no function.
      // A lookup may run a metamethod that calls `rule` again (a saved
      // `lint`), growing the list: walk it by position, never by reference.
      for (std::size_t i = 0, recorded = run.registrations.size(); i < recorded; ++i) {
        std::string handler = run.registrations[i].handler;
        if (sandbox.push_global(handler)) continue;
        run.registrations[i].handler_callable = lua_type(L, -1) == LUA_TFUNCTION;
        lua_pop(L, 1);
      }
      if (auto error = sandbox.step_result(LUA_OK)) failure = std::string(step) + *error;
    });
    if (status != LUA_OK) failure = std::string(step) + sandbox.failure_text(status);
  } catch (const LuaPanic& panic) {
    failure = std::string(step) + "runtime error: " + escaped_script_text(panic.what());
  }
  if (failure) return error::fail(std::move(*failure));
  return std::move(run.registrations);
}

}  // namespace vesnar::lua_lint
