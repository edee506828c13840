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
// characters: the worst cold time against its charge.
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
#include "platform/text/regex_size.h"

namespace {

namespace cel = vesnar::platform::cel;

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
    } else if (kind == "letters") {
      t += kLetters[rng() % 8];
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

void BM_RegexSearch(benchmark::State& state, std::string pattern, std::string kind, bool cold) {
  const std::string text = make_text(kind, static_cast<std::size_t>(state.range(0)));
  auto regex = compiled(pattern);
  if (!regex || !regex->ok()) {
    state.SkipWithError("the pattern does not compile");
    return;
  }
  double ns = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      regex = compiled(pattern);
      state.ResumeTiming();
    }
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(cel::regex_search(text, *regex));
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  const std::uint64_t steps = charge_of(*regex, text.size());
  const double real_ms = ns / static_cast<double>(state.iterations()) / 1e6;
  const double charged_ms = static_cast<double>(steps) * kNsPerStep / 1e6;
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["charged_ms"] = charged_ms;
  state.counters["real/charged"] = real_ms / charged_ms;
  state.counters["refused"] = steps > cel::EvalLimits{}.max_steps ? 1 : 0;
}

#define REGEX_ROWS(name, pattern, kind, small, middle, large)                                         \
  BENCHMARK_CAPTURE(BM_RegexSearch, name##_warm, std::string(pattern), std::string(kind), false)    \
      ->Arg(small)->Arg(middle)->Arg(large)->Unit(benchmark::kMillisecond);                          \
  BENCHMARK_CAPTURE(BM_RegexSearch, name##_cold, std::string(pattern), std::string(kind), true)     \
      ->Arg(small)->Arg(middle)->Arg(large)->Iterations(5)->Unit(benchmark::kMillisecond)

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

}  // namespace

BENCHMARK_MAIN();
