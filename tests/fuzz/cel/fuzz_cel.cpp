// Fuzz driver for the CEL parser, planner and evaluator.
//
// Properties checked for every input:
//   - parsing never crashes, hangs or overflows the stack; a failure has at
//     least one issue, each with a span inside the text and a line/column;
//   - an accepted tree has unique ids within 1..max_id, spans inside the text
//     and no node taller than the depth limit;
//   - planning and evaluating (standard environment, a root `x` bound to a
//     small map, a bounded iteration budget) never crash;
//   - a result that converts to JSON converts back.
//
// Usage: fuzz_cel [--iterations N] [--seed S] [--seeds DIR]... [FILE]...
// FILEs are replayed as they are; then N inputs are made by mutating the
// seeds (every *.cel file under each DIR, and every "expr" of every *.json
// file there) and run in turn.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fuzz/fuzz_support.h"
#include "platform/cel/cel.h"

namespace cel = vesnar::platform::cel;

namespace {

// Longest input looked at; the parser's own code-point cap is larger, so the
// size limit is exercised separately by the unit tests.
constexpr std::size_t kMaxInput = 16 * 1024;

[[noreturn]] void die(const char* what, std::string_view input) {
  std::fprintf(stderr, "fuzz_cel: %s\ninput (%zu bytes):\n%.*s\n", what, input.size(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

const cel::Environment& environment() {
  static const cel::Environment env = cel::Environment::standard();
  return env;
}

const cel::Value& root_value() {
  static const cel::Value value = [] {
    auto json = nlohmann::json::parse(
        R"({"a": 1, "b": [1, 2.5, "s"], "i": 1, "n": -3, "s": "abc", "when": "2024-01-01T00:00:00Z",
            "items": [{"enabled": true, "name": "x"}, {"enabled": false}], "tags": ["ab", "b"]})");
    return *cel::from_json(json);
  }();
  return value;
}

void check_tree(const cel::Expr& e, const cel::Ast& ast, std::set<cel::NodeId>& ids, std::string_view input) {
  if (e.id < 1 || e.id > ast.max_id || !ids.insert(e.id).second) die("bad or repeated node id", input);
  if (e.span.begin > e.span.end || e.span.end > input.size()) die("node span outside the text", input);
  if (e.height > cel::Limits{}.max_depth) die("node taller than the depth limit", input);
  if (auto* s = e.as_select()) check_tree(*s->operand, ast, ids, input);
  if (auto* c = e.as_call()) {
    if (c->target) check_tree(*c->target, ast, ids, input);
    for (const auto& a : c->args) check_tree(*a, ast, ids, input);
  }
  if (auto* l = e.as_list())
    for (const auto& a : l->elements) check_tree(*a, ast, ids, input);
  if (auto* m = e.as_map())
    for (const auto& en : m->entries) {
      check_tree(*en.key, ast, ids, input);
      check_tree(*en.value, ast, ids, input);
    }
  if (auto* s = e.as_struct())
    for (const auto& f : s->fields) check_tree(*f.value, ast, ids, input);
  if (auto* c = e.as_comprehension()) {
    check_tree(*c->iter_range, ast, ids, input);
    check_tree(*c->accu_init, ast, ids, input);
    check_tree(*c->loop_condition, ast, ids, input);
    check_tree(*c->loop_step, ast, ids, input);
    check_tree(*c->result, ast, ids, input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (bool macros : {true, false}) {
    cel::ParseOptions options;
    options.macros = macros;
    auto ast = cel::parse(input, options);
    if (!ast) {
      if (ast.error().issues.empty() || ast.error().text.empty()) die("parse failure without issues", input);
      for (const auto& issue : ast.error().issues) {
        if (issue.span.begin > issue.span.end || issue.span.end > size) die("issue span outside the text", input);
        if (issue.line < 1 || issue.column < 1) die("issue without line and column", input);
      }
      continue;
    }
    std::set<cel::NodeId> ids;
    check_tree(*(*ast)->root, **ast, ids, input);
    cel::Program program = cel::plan(*ast, environment());
    cel::Activation roots;
    roots.bind("x", root_value());
    cel::EvalLimits limits;
    limits.max_iterations = 20000;
    cel::Value result = program.evaluate(roots, limits);
    if (result.is_error()) {
      (void)result.as_error().text();
      continue;
    }
    (void)cel::debug_string(result);
    if (auto json = cel::to_json(result)) {
      if (!cel::from_json(*json)) die("JSON of a result does not convert back", input);
    }
  }
  return 0;
}

namespace {

using vesnar::fuzz::read_file;

using vesnar::fuzz::Rng;

// Pieces of CEL syntax spliced in by the mutator.
const std::string_view kTokens[] = {
    "(", ")", "[", "]", "{", "}", ".", ",", ":", "?", "!", "-", "+", "*", "/", "%", "==", "!=", "<", "<=",
    ">=", "&&", "||", " in ", "'", "\"", "'''", "\"\"\"", "r'", "b'", "\\", "\\x", "\\u", "\\U0010FFFF",
    "\\377", "0x", "u", "e+", ".5", "9223372036854775808", "18446744073709551615u", "-9223372036854775808",
    "null", "true", "x", "x.a", "x.b", "x.items", "has(x.a)", ".all(v, ", ".exists(v, ", ".exists_one(v, ",
    ".map(v, ", ".filter(v, ", "v", "@result", "size(", "int(", "uint(", "double(", "string(", "bytes(",
    "timestamp(", "duration(", "type(", "dyn(", ".matches(", "'[a-'", "'1h'", "'9999-12-31T23:59:59Z'",
    "// c\n", "\n", "\xC3\xA9", "\xED\xA0\x80", "\xFF", std::string_view("\0", 1), "((((((((", "[[[[[[[[",
    "a.b.Msg{f: ", "getHours('US/Central')", "getDate('+05:30')", "'99999999999999999999999999999h'",
    "'-0.000000001s'", "'0001-01-01T00:00:00Z'", "'2024-02-30T00:00:00Z'", "1e308", "0.0 / 0.0",
};

std::string mutate(const std::string& seed, const std::vector<std::string>& seeds, Rng& rng) {
  std::string out = seed;
  std::size_t rounds = 1 + rng.below(4);
  for (std::size_t r = 0; r < rounds; ++r) {
    std::size_t at = rng.below(out.size() + 1);
    switch (rng.below(6)) {
      case 0:
        if (!out.empty()) out[rng.below(out.size())] ^= static_cast<char>(1 << rng.below(8));
        break;
      case 1: {
        std::string_view t = kTokens[rng.below(std::size(kTokens))];
        out.insert(at, t);
        break;
      }
      case 2:
        if (!out.empty()) out.erase(at == out.size() ? at - 1 : at, 1 + rng.below(8));
        break;
      case 3: {  // splice a piece of another seed
        const std::string& other = seeds[rng.below(seeds.size())];
        std::size_t from = rng.below(other.size() + 1);
        out.insert(at, other.substr(from, rng.below(64)));
        break;
      }
      case 4: {  // repeat a piece, to build nesting and long chains
        std::size_t from = rng.below(out.size() + 1);
        std::string piece = out.substr(from, 1 + rng.below(6));
        std::size_t times = 1 + rng.below(300);
        std::string grown;
        for (std::size_t i = 0; i < times && grown.size() < 4096; ++i) grown += piece;
        out.insert(at, grown);
        break;
      }
      default:
        if (out.size() > 1) out.resize(rng.below(out.size()));
        break;
    }
  }
  if (out.size() > kMaxInput) out.resize(kMaxInput);
  return out;
}

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

void collect_seeds(const std::filesystem::path& dir, std::vector<std::string>& seeds) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != decltype(it)(); it.increment(ec)) {
    const auto& path = it->path();
    if (path.extension() == ".cel") {
      seeds.push_back(read_file(path));
    } else if (path.extension() == ".json") {
      auto doc = nlohmann::json::parse(read_file(path), nullptr, false);
      if (doc.is_discarded()) continue;
      for (const auto& section : doc.value("sections", nlohmann::json::array()))
        for (const auto& test : section.value("tests", nlohmann::json::array()))
          if (test.contains("expr") && test["expr"].is_string()) seeds.push_back(test["expr"].get<std::string>());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t iterations = 0;
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  std::vector<std::string> seeds;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--iterations" && i + 1 < argc) {
      iterations = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10) | 1;
    } else if (arg == "--seeds" && i + 1 < argc) {
      collect_seeds(argv[++i], seeds);
    } else {
      files.emplace_back(arg);
    }
  }
  for (const auto& f : files) run(read_file(f));
  for (const auto& s : seeds) run(s);
  if (seeds.empty()) seeds.push_back("x.a + 1 == 2");
  Rng rng{seed};
  for (std::size_t i = 0; i < iterations; ++i) run(mutate(seeds[rng.below(seeds.size())], seeds, rng));
  std::printf("fuzz_cel: %zu files, %zu seeds, %zu mutated inputs: no failure\n", files.size(), seeds.size(),
              iterations);
  return 0;
}
