// platform/cel: parsing CEL text into a syntax tree (ast.h).
//
// The whole CEL grammar: literals of every kind (int in decimal and hex,
// the minimum int, uint with u/U, double, strings single, double, triple
// quoted and raw with every escape, bytes, bool, null), operators with CEL's
// precedence, `?:`, select, index, global and receiver calls, list and map
// literals, message construction, comments. Macros (has, all, exists,
// exists_one, map, filter) expand into comprehensions unless disabled.
//
// Lexing and parsing take time linear in the input. Input longer than
// Limits::max_code_points, and nesting deeper than Limits::max_depth
// (parentheses, lists, maps, calls, member chains, operator chains) fail as
// parse errors; nothing recurses without that bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cel/ast.h"

namespace vesnar::platform::cel {

struct Limits {
  std::size_t max_depth = 250;          // nesting of the tree and of the parser
  std::size_t max_code_points = 100000;  // size of the source text
  std::size_t max_errors = 100;          // errors reported before giving up
};

struct ParseOptions {
  Limits limits;
  bool macros = true;  // false: has/all/... stay ordinary calls
};

// One problem in the source. `line` and `column` are one-based; the column
// counts code points on the line.
struct ParseIssue {
  Span span;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string message;
};

// What a failed parse reports: every lexical error when there are any;
// otherwise the syntax errors, where an error inside brackets is skipped
// past (to the next ',' or the closing bracket) so that later ones are found
// too. At most Limits::max_errors; a limit error ends the parse at once.
struct ParseError {
  std::vector<ParseIssue> issues;  // in source order, at least one
  // Every issue on its own line, "{line}:{column}: {message}", joined by "\n".
  std::string text;
};

// Parses `source`. On success the tree holds a copy of the text.
std::expected<std::shared_ptr<const Ast>, ParseError> parse(std::string_view source,
                                                            const ParseOptions& options = {});

}  // namespace vesnar::platform::cel
