// Regular-expression searches as evaluations run them (platform/cel/regex.h)
// beside what they are charged: fast-path patterns (a literal, an anchored
// ASCII shape, an anchored Unicode chain, a date) and slow-path ones (an
// automaton that outgrows its memory, wide Unicode windows, nested counts),
// each over three text sizes. A search runs warm (RE2's automaton cached by
// earlier searches) and cold (a pattern compiled afresh, five times, as
// after another search emptied the cache): the charge, fixed before the
// search, must cover the cold run at 10 ns a step. charged_ms is the charge at that
// rate; the budget (8,000,000 steps) refuses a search charged more than
// 80 ms before it runs. Last, random patterns over texts made of their own
// characters: the worst cold time against its charge. Then the same for a
// schema's "pattern" (platform/json_schema/regex.h), charged in validation
// steps: honest and hostile patterns at three sizes, and the hostile
// pattern of a context schema over the sizes a caller may send.
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/cel/env.h"
#include "platform/cel/regex.h"
#include "platform/json_schema/json_schema.h"
#include "platform/json_schema/regex.h"
#include "platform/text/regex_size.h"

namespace {

namespace cel = vesnar::platform::cel;
namespace js = vesnar::platform::json_schema;

constexpr double kNsPerStep = 10;

std::string make_text(std::string_view kind, std::size_t bytes) {
  static const char* const kLetters[] = {"\xc3\xa9", "\xc3\x9f", "a", "\xd0\x96", "\xe4\xb8\xad", "b", "\xc3\xbc",
                                         "\xce\xa9"};
  std::mt19937 rng(7);
  std::string t;
  while (t.size() < bytes) {
    if (kind == "ab") {
      t += "ab"[rng() % 2];
    } else if (kind == "a") {
      t += 'a';
    } else if (kind == "spaces") {
      t += ' ';
    } else if (kind == "letters") {
      t += kLetters[rng() % 8];
    } else if (kind == "url") {
      t += t.empty() ? "https://example.org/" : (rng() % 8 == 0 ? "/" : kLetters[rng() % 8]);
    } else if (kind == "digits") {
      t += static_cast<char>('0' + rng() % 10);
      if (rng() % 5 == 0) t += '-';
    } else if (kind == "value") {
      t += "value 4" + std::to_string(rng() % 100000) + " 0 ";
    } else {
      t += static_cast<char>('a' + rng() % 26);
    }
  }
  t.resize(bytes);
  return t;
}

std::shared_ptr<const cel::Regex> compiled(const std::string& pattern) {
  auto regex = cel::compile_regex(pattern);
  return regex ? *regex : nullptr;
}

// Outside an evaluation nothing is charged: the search runs whatever its
// charge, which is reported beside it.
std::uint64_t charge_of(const cel::Regex& regex, std::size_t bytes) { return regex.form->steps(bytes); }

// The mean time of `search(compiled)` over the row's iterations, the
// pattern compiled by `compile` (null when it does not compile) once, or
// afresh before each search when `cold`, untimed; the last compiled in
// `compiled`.
template <typename Compiled, typename Compile, typename Search>
double mean_search_ns(benchmark::State& state, bool cold, Compiled& compiled, Compile compile, Search search) {
  compiled = compile();
  if (!compiled) {
    state.SkipWithError("the pattern does not compile");
    return 0;
  }
  double ns = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      compiled = compile();
      state.ResumeTiming();
    }
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(search(*compiled));
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  return ns / static_cast<double>(state.iterations());
}

void BM_RegexSearch(benchmark::State& state, std::string pattern, std::string kind, bool cold) {
  const std::string text = make_text(kind, static_cast<std::size_t>(state.range(0)));
  std::shared_ptr<const cel::Regex> regex;
  const double ns = mean_search_ns(
      state, cold, regex,
      [&] {
        auto out = compiled(pattern);
        return out && out->ok() ? out : nullptr;
      },
      [&](const cel::Regex& r) { return cel::regex_search(text, r); });
  if (!regex) return;
  const std::uint64_t steps = charge_of(*regex, text.size());
  const double real_ms = ns / 1e6;
  const double charged_ms = static_cast<double>(steps) * kNsPerStep / 1e6;
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["charged_ms"] = charged_ms;
  state.counters["real/charged"] = real_ms / charged_ms;
  state.counters["refused"] = steps > cel::EvalLimits{}.max_steps ? 1 : 0;
}

// A pattern's rows: warm and cold (five searches) at three text sizes.
#define SEARCH_ROWS(bench, name, pattern, kind, small, middle, large)                         \
  BENCHMARK_CAPTURE(bench, name##_warm, std::string(pattern), std::string(kind), false)      \
      ->Arg(small)->Arg(middle)->Arg(large)->Unit(benchmark::kMillisecond);                  \
  BENCHMARK_CAPTURE(bench, name##_cold, std::string(pattern), std::string(kind), true)       \
      ->Arg(small)->Arg(middle)->Arg(large)->Iterations(5)->Unit(benchmark::kMillisecond)
#define REGEX_ROWS(...) SEARCH_ROWS(BM_RegexSearch, __VA_ARGS__)

// Fast path.
REGEX_ROWS(literal, "needle-not-there", "latin", 1 << 10, 64 << 10, 1 << 20);
REGEX_ROWS(anchored_ascii, "^value 4[0-9]* 0$", "value", 1 << 10, 64 << 10, 1 << 20);
REGEX_ROWS(anchored_unicode, "^\\p{Lu}\\p{Ll}{1,63}$", "letters", 16, 64, 1 << 10);
REGEX_ROWS(date, "\\d{4}-\\d{2}-\\d{2}", "digits", 1 << 10, 64 << 10, 1 << 20);
// Slow path.
REGEX_ROWS(automaton_outgrown, "[ab]*a[ab]{20}c", "ab", 1 << 10, 32 << 10, 1 << 20);
REGEX_ROWS(wide_unicode, "\\p{L}{80}x", "letters", 1 << 10, 8 << 10, 64 << 10);
REGEX_ROWS(nested_counts, "((a{1,10}){1,10}){1,10}b", "a", 256, 1 << 10, 8 << 10);

// Random patterns from a small grammar, each searched cold over 4 KiB made
// of the characters it names (and a few others): the largest ratio of real
// time to charged time, and the pattern that reached it.
void BM_RegexRandomPatterns(benchmark::State& state) {
  static const char* const kAtoms[] = {"a", "b", "c", "[ab]", "[^a]", ".", "\\d", "\\w", "\\p{L}", "\\p{Ll}",
                                       "[\\p{L}\\p{N}]", "\xc3\xa9", "(?:a|ab)", "(?:a|b|c)"};
  static const char* const kQuantifiers[] = {"", "", "*", "+", "?", "{2,5}", "{3}", "{1,20}"};
  static const char* const kFill[] = {"a", "b", "c", "\xc3\xa9", "\xd0\x96", "1", " "};
  std::mt19937 rng(11);
  double worst = 0;
  std::string worst_pattern;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      std::string pattern = rng() % 3 == 0 ? "^" : "";
      const int atoms = 2 + static_cast<int>(rng() % 8);
      for (int k = 0; k < atoms; ++k) {
        const bool group = rng() % 6 == 0;
        if (group) pattern += "(?:";
        pattern += kAtoms[rng() % std::size(kAtoms)];
        pattern += kQuantifiers[rng() % std::size(kQuantifiers)];
        if (group) pattern += std::string(")") + kQuantifiers[rng() % std::size(kQuantifiers)];
      }
      if (rng() % 3 == 0) pattern += "$";
      std::string text;
      while (text.size() < 4096) text += kFill[rng() % std::size(kFill)];
      auto regex = compiled(pattern);
      if (!regex || !regex->ok()) continue;
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(cel::regex_search(text, *regex));
      const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
      const double ratio = ns / (static_cast<double>(charge_of(*regex, text.size())) * kNsPerStep);
      if (ratio > worst) {
        worst = ratio;
        worst_pattern = pattern;
      }
    }
  }
  state.counters["worst_real/charged"] = worst;
  state.SetLabel(worst_pattern);
}
BENCHMARK(BM_RegexRandomPatterns)->Iterations(3)->Unit(benchmark::kMillisecond);

// A schema's "pattern" search over a text of the row's size: its real
// time, searched cold (the pattern compiled afresh: RE2 has cached only
// what compiling sets up) and warm, beside the validation steps it is
// charged, the real time per charged step (a schema node takes 11 to 25 ns
// a step, bench/json_schema.cpp), and whether validation refuses it
// ("validate_ms", the whole validation: a refused search never runs).
void BM_SchemaPattern(benchmark::State& state, std::string pattern, std::string kind, bool cold) {
  const std::string text = make_text(kind, static_cast<std::size_t>(state.range(0)));
  std::unique_ptr<const js::regex::Pattern> compiled;
  const double ns = mean_search_ns(
      state, cold, compiled,
      [&] {
        auto out = js::regex::Pattern::compile(pattern);
        return out ? std::move(*out) : nullptr;
      },
      [&](const js::regex::Pattern& p) { return p.search(text); });
  if (!compiled) return;
  const auto validator = js::Validator::build({{"type", "string"}, {"pattern", pattern}}).value();
  const js::Value instance(text);
  const auto start = std::chrono::steady_clock::now();
  const auto error = validator->first_error(instance);
  const double validate_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  const auto steps = static_cast<double>(compiled->validation_steps(text.size()));
  state.counters["steps"] = steps;
  state.counters["real_ns/step"] = ns / steps;
  state.counters["validate_ms"] = validate_ns / 1e6;
  state.counters["refused"] = error && error->message.starts_with("validation takes more") ? 1 : 0;
}

#define PATTERN_ROWS(...) SEARCH_ROWS(BM_SchemaPattern, __VA_ARGS__)

// Honest: a non-space over spaces (no match until the end), an ASCII shape
// (the table matcher), an e-mail address, a name, a Unicode URL.
PATTERN_ROWS(non_space, "\\S", "spaces", 1 << 10, 64 << 10, 1 << 20);
PATTERN_ROWS(ascii_shape, "^[a-z0-9-]+$", "latin", 1 << 10, 64 << 10, 1 << 20);
PATTERN_ROWS(email, "^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$", "latin", 32, 1 << 10, 64 << 10);
PATTERN_ROWS(name, "^[\\p{L}\\p{M}' .-]{1,100}$", "letters", 16, 100, 400);
PATTERN_ROWS(unicode_url,
             "^https?://[\\p{L}\\p{N}.-]+(?::[0-9]{1,5})?(?:/[\\p{L}\\p{N}\\p{M}._~%!$&'()*+,;=:@/-]*)?$", "url",
             256, 2 << 10, 16 << 10);
// Hostile: a wide Unicode window under an alternation, an automaton that
// outgrows its memory, nested counts.
PATTERN_ROWS(wide_alternation, "^u-|a\\p{L}{200}#", "ab", 1 << 10, 8 << 10, 64 << 10);
PATTERN_ROWS(schema_automaton_outgrown, "[ab]*a[ab]{20}c", "ab", 1 << 10, 32 << 10, 1 << 20);
PATTERN_ROWS(schema_nested_counts, "((a{1,10}){1,10}){1,10}b", "a", 256, 1 << 10, 8 << 10);

// The hostile pattern of a context schema over the sizes a caller may send:
// refused before the search runs, at any size.
void BM_SchemaPatternRefused(benchmark::State& state) {
  const auto validator = js::Validator::build({{"type", "string"}, {"pattern", "^u-|a\\p{L}{200}#"}}).value();
  const js::Value instance(make_text("ab", static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(validator->first_error(instance));
}
BENCHMARK(BM_SchemaPatternRefused)->Arg(100'000)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
