// expression::eval::pattern_refusal: what the allowance of a package's
// literal patterns (platform::cel::PatternAllowance) refused a compiled
// expression. The lint rules of expression fields report it; nothing else
// needs it, so it stands apart from eval.h.
#pragma once

#include <string_view>

#include "expression/eval.h"

namespace vesnar::expression::eval {

// Why a literal pattern of `program` was not compiled, when the patterns
// compiled before it had spent the PatternAllowance in force at its compile
// (the allowance's message, naming the pattern); empty otherwise.
std::string_view pattern_refusal(const CompiledProgram& program);

}  // namespace vesnar::expression::eval
