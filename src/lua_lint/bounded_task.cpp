#include "lua_lint/bounded_task.h"

namespace vesnar::lua_lint {

std::string describe_task_failure(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& thrown) {
    return thrown.what();
  } catch (...) {
  }
  return "job panicked";
}

}  // namespace vesnar::lua_lint
