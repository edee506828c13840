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
// pattern of a context schema over the sizes a caller may send. The
// length-bounded e-mail and the URL pattern in every place a
// pattern is used (bounded_email_*, url_*: 10,000 texts through `all`, a
// 1 MiB text, 10,000 values of a context schema, a filter over 50,000
// catalog entries), and their slowest searches beside the charge; they run
// on automata larger than most (their positions would cost several steps a
// byte), the patterns past those on the simulation of their positions
// (platform/text/regex_positions.h).
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include "platform/cel/env.h"
#include "platform/cel/regex.h"
#include "platform/json_schema/json_schema.h"
#include "platform/json_schema/regex.h"
#include "platform/cel/cel.h"
#include "platform/text/regex_dfa.h"
#include "platform/text/regex_search.h"
#include "platform/text/regex_size.h"
#include "platform/text/steps.h"

namespace {

namespace cel = vesnar::platform::cel;
namespace js = vesnar::platform::json_schema;

constexpr double kNsPerStep = 10;

// The CPU time of this thread, in ns: a single short search timed by the
// wall clock on a loaded machine is mostly whatever ran while it waited.
double thread_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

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
  // Cut at a character's start: the texts evaluations search are UTF-8.
  std::size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  t.resize(cut);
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
// time (the thread's CPU time) to charged time, and the pattern that
// reached it.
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
      // The mean of ten runs: the search's own cost, not the clock's or a
      // moment the machine took elsewhere.
      const double start = thread_ns();
      for (int run = 0; run < 10; ++run) benchmark::DoNotOptimize(cel::regex_search(text, *regex));
      const double ns = (thread_ns() - start) / 10;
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

// --- Honest calls ------------------------------------------------------------
//
// The calls honest users make, whole, at three sizes (the middle one the
// size a call must answer at): the evaluation's time, the steps it was
// charged beside its budget (a call charged past it is refused), and its
// answer. Patterns written in the expression are compiled when it is
// planned; a caller's pattern (caller_name) at evaluation, charged.

constexpr const char* kEmail = "^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$";
constexpr const char* kWhatwgEmail =
    "^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?"
    "(?:\\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$";
constexpr const char* kHost = "^([a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\\.)+[a-zA-Z]{2,63}$";
constexpr const char* kIpv6 =
    "^(([0-9a-fA-F]{1,4}:){7}[0-9a-fA-F]{1,4}|([0-9a-fA-F]{1,4}:){1,7}:|([0-9a-fA-F]{1,4}:){1,6}:[0-9a-fA-F]{1,4}|"
    "([0-9a-fA-F]{1,4}:){1,5}(:[0-9a-fA-F]{1,4}){1,2}|([0-9a-fA-F]{1,4}:){1,4}(:[0-9a-fA-F]{1,4}){1,3}|"
    "([0-9a-fA-F]{1,4}:){1,3}(:[0-9a-fA-F]{1,4}){1,4}|([0-9a-fA-F]{1,4}:){1,2}(:[0-9a-fA-F]{1,4}){1,5}|"
    "[0-9a-fA-F]{1,4}:((:[0-9a-fA-F]{1,4}){1,6})|:((:[0-9a-fA-F]{1,4}){1,7}|:))$";
constexpr const char* kCron =
    "^((\\*|[0-5]?[0-9])(/[0-9]+)?) ((\\*|[01]?[0-9]|2[0-3])(/[0-9]+)?) ((\\*|[1-9]|[12][0-9]|3[01])(/[0-9]+)?) "
    "((\\*|[1-9]|1[0-2])(/[0-9]+)?) ((\\*|[0-6])(/[0-9]+)?)$";
constexpr const char* kImage =
    "^(?:(?:[a-z0-9]+(?:[._-][a-z0-9]+)*)(?::[0-9]+)?/)?[a-z0-9]+(?:(?:[._]|__|[-]*)[a-z0-9]+)*"
    "(?:/[a-z0-9]+(?:(?:[._]|__|[-]*)[a-z0-9]+)*)*(?::[\\w][\\w.-]{0,127})?(?:@sha256:[a-f0-9]{64})?$";
constexpr const char* kName = "^[\\p{L}' -]{2,50}$";
// Past the automaton's bounds, on the simulation of their positions.
constexpr const char* kBoundedEmail = "^[a-zA-Z0-9._%+-]{1,64}@[a-zA-Z0-9.-]{1,253}\\.[a-zA-Z]{2,63}$";
constexpr const char* kUrl =
    "^https?://(?:www\\.)?[-a-zA-Z0-9@:%._\\+~#=]{1,256}\\.[a-zA-Z0-9()]{1,6}\\b(?:[-a-zA-Z0-9()@:%_\\+.~#?&/=]*)$";

std::string url_of(std::size_t i) {
  const std::string k = std::to_string(i);
  return (i % 2 ? "https://www.shop-" : "http://shop-") + k + ".example.com/products/" + k + "?ref=list&page=" +
         std::to_string(i % 40);
}

cel::Program planned(const std::string& expression) {
  auto ast = cel::parse(expression);
  return cel::plan(**ast, cel::Environment::standard());
}

std::string cel_text(std::string_view pattern) {
  std::string out = "'";
  for (char c : pattern) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// `expression` over `a` (and `b`): time, charge and answer (returned).
std::string run_call(benchmark::State& state, const cel::Program& program, const cel::Value& a, const cel::Value& b) {
  std::uint64_t used = 0;
  std::string answer;
  for (auto _ : state) {
    cel::Activation roots;
    roots.bind("a", a);
    roots.bind("b", b);
    cel::EvalBudget budget;
    const std::uint64_t before = budget.steps_left;
    const cel::Value v = program.evaluate(roots, budget);
    used = before - budget.steps_left;
    answer = cel::debug_string(v).substr(0, 60);
  }
  state.counters["steps"] = static_cast<double>(used);
  state.counters["budget_used"] = static_cast<double>(used) / static_cast<double>(cel::EvalLimits{}.max_steps);
  state.SetLabel(answer);
  return answer;
}

// Fails the row whose answer is not RE2's; a call the budget refused
// keeps its refusal as its answer.
void expect_re2_answer(benchmark::State& state, const std::string& answer, const std::string& re2_answer) {
  if (answer != re2_answer && !answer.starts_with("error:")) {
    state.SkipWithError(("answer " + answer + ", RE2's " + re2_answer).c_str());
  }
}

// How many of `texts` RE2 finds `pattern` in.
std::size_t re2_matches(const std::string& pattern, const std::vector<std::string>& texts) {
  const RE2 re(pattern);
  return static_cast<std::size_t>(
      std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return RE2::PartialMatch(t, re); }));
}

cel::Value texts_of(std::size_t n, const std::function<std::string(std::size_t)>& make) {
  cel::List out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(cel::Value::string(make(i)));
  return cel::Value::list(std::move(out));
}

// With `re2_pattern`, the expression is `all` of it, and its answer is
// checked against RE2's.
void BM_HonestList(benchmark::State& state, std::string expression, std::string kind, std::string re2_pattern = "") {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto text_of = [&](std::size_t i) -> std::string {
    const std::string k = std::to_string(i);
    if (kind == "email") return "user" + k + ".name@example" + std::to_string(i % 97) + ".org";
    if (kind == "host") return "host-" + k + ".eu-west.example.com";
    if (kind == "ipv6") return "2001:db8:" + std::to_string(i % 9999) + "::" + std::to_string(i % 997) + ":1";
    if (kind == "cron") return "*/5 " + std::to_string(i % 24) + " * * " + std::to_string(i % 7);
    if (kind == "image") return "registry.example.com:5000/team/app-" + k + ":v1.2." + std::to_string(i % 10);
    if (kind == "date") return "2026-12-" + std::to_string(10 + i % 20) + " at 10:00";
    if (kind == "url") return url_of(i);
    return "value " + k;
  };
  const std::string answer = run_call(state, planned(expression), texts_of(n, text_of), cel::Value());
  if (re2_pattern.empty()) return;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < n; ++i) texts.push_back(text_of(i));
  expect_re2_answer(state, answer, re2_matches(re2_pattern, texts) == n ? "true" : "false");
}

#define LIST_ROWS(name, expression, kind, small, middle, large)                                  \
  BENCHMARK_CAPTURE(BM_HonestList, name, std::string(expression), std::string(kind))          \
      ->Arg(small)->Arg(middle)->Arg(large)->Unit(benchmark::kMillisecond)

LIST_ROWS(whatwg_filter, "a.filter(e, matches(e, " + cel_text(kWhatwgEmail) + ")).size()", "email", 1'000, 10'000,
          100'000);
LIST_ROWS(email_all, "a.all(x, matches(x, " + cel_text(kEmail) + "))", "email", 1'000, 10'000, 100'000);
LIST_ROWS(ipv6_all, "a.all(x, matches(x, " + cel_text(kIpv6) + "))", "ipv6", 200, 2'000, 20'000);
LIST_ROWS(host_all, "a.all(x, matches(x, " + cel_text(kHost) + "))", "host", 1'000, 10'000, 100'000);
LIST_ROWS(cron_all, "a.all(x, matches(x, " + cel_text(kCron) + "))", "cron", 100, 1'000, 10'000);
LIST_ROWS(image_all, "a.all(x, matches(x, " + cel_text(kImage) + "))", "image", 200, 2'000, 20'000);
#define ALL_ROWS(name, pattern, kind)                                                                    \
  BENCHMARK_CAPTURE(BM_HonestList, name, "a.all(x, matches(x, " + cel_text(pattern) + "))", std::string(kind), \
                    std::string(pattern))                                                                  \
      ->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)
ALL_ROWS(bounded_email_all, kBoundedEmail, "email");
ALL_ROWS(url_all, kUrl, "url");
LIST_ROWS(texts_20_bytes, "a.filter(x, matches(x, '\\\\d{4}-\\\\d{2}-\\\\d{2}')).size()", "date", 1'000, 10'000,
          100'000);

// One text of the row's size: `<` and `>` free, no crawler's name, letters
// and spaces that pass the name's length, and a prefix.
void BM_HonestText(benchmark::State& state, std::string pattern, std::string fill) {
  std::string t;
  while (t.size() < static_cast<std::size_t>(state.range(0))) t += fill;
  run_call(state, planned("matches(a, " + cel_text(pattern) + ")"), cel::Value::string(t), cel::Value());
}
#define TEXT_ROWS(name, pattern, fill)                                                            \
  BENCHMARK_CAPTURE(BM_HonestText, name, std::string(pattern), std::string(fill))              \
      ->Arg(100 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)
TEXT_ROWS(no_angle_brackets, "^[^<>]*$", "Some text, and more. ");
TEXT_ROWS(crawler, "(?i)(bot|crawler|spider|slurp)", "Mozilla/5.0 (X11; Linux) ");
TEXT_ROWS(unicode_name, kName, "Zo\xc3\xab O'Neil ");
TEXT_ROWS(anchored_prefix, "(?i)^pro", "Profile ");

// One text of the row's size that the pattern reads to its end: an address
// whose parts are each as long as the pattern lets them be, then more (the
// search stops after 382 characters), and a URL whose path runs on.
void BM_HonestLongText(benchmark::State& state, std::string pattern, std::string prefix, std::string fill) {
  std::string t = prefix;
  while (t.size() < static_cast<std::size_t>(state.range(0))) t += fill;
  const std::string answer =
      run_call(state, planned("matches(a, " + cel_text(pattern) + ")"), cel::Value::string(t), cel::Value());
  expect_re2_answer(state, answer, re2_matches(pattern, {t}) ? "true" : "false");
}
#define LONG_TEXT_ROWS(name, pattern, prefix, fill)                                                       \
  BENCHMARK_CAPTURE(BM_HonestLongText, name, std::string(pattern), std::string(prefix), std::string(fill)) \
      ->Arg(100 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)
LONG_TEXT_ROWS(bounded_email_text, kBoundedEmail, std::string(64, 'a') + "@" + std::string(253, 'b') + "." + std::string(63, 'c'),
               "c");
LONG_TEXT_ROWS(url_text, kUrl, "https://www.example.com/", "caf/na-ve.x?y=1&z=%20#");

// A query's filter over catalog entries (maps with an e-mail, a name and a
// URL). With `re2_pattern`, the filter is `matches` of it on the member
// `re2_field`, and its count is checked against RE2's.
void BM_HonestCatalog(benchmark::State& state, std::string filter, std::string re2_field = "",
                      std::string re2_pattern = "") {
  const auto n = static_cast<std::size_t>(state.range(0));
  cel::List entries;
  entries.reserve(n);
  std::vector<std::string> checked;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::pair<cel::Value, cel::Value>> members;
    members.emplace_back(cel::Value::string("email"),
                         cel::Value::string("shop" + std::to_string(i) + (i % 3 ? "@example.com" : "@other.org")));
    members.emplace_back(cel::Value::string("name"), cel::Value::string(i % 5 ? "Zo\xc3\xab Store " + std::to_string(i)
                                                                              : "value 123 shop"));
    members.emplace_back(cel::Value::string("url"), cel::Value::string(url_of(i)));
    for (const auto& [key, value] : members) {
      if (key.as_string() == re2_field) checked.push_back(value.as_string());
    }
    entries.push_back(cel::Value::map(*cel::Map::from_entries(std::move(members), nullptr)));
  }
  const std::string answer = run_call(state, planned("a.filter(entry, " + filter + ").size()"),
                                      cel::Value::list(std::move(entries)), cel::Value());
  if (!re2_pattern.empty()) expect_re2_answer(state, answer, std::to_string(re2_matches(re2_pattern, checked)));
}
#define CATALOG_ROWS(name, filter)                                                                \
  BENCHMARK_CAPTURE(BM_HonestCatalog, name, std::string(filter))                               \
      ->Arg(5'000)->Arg(50'000)->Arg(100'000)->Unit(benchmark::kMillisecond)
CATALOG_ROWS(catalog_domain, "matches(entry.email, '@(example|acme)\\\\.com$')");
CATALOG_ROWS(catalog_folded, "matches(entry.name, '(?i)^zo\xc3\xab')");
CATALOG_ROWS(catalog_upper_lower, "matches(entry.name, '^\\\\p{Lu}\\\\p{Ll}+')");
CATALOG_ROWS(catalog_value, "matches(entry.name, '(?i)VALUE 123')");
#define FILTER_ROWS(name, field, pattern)                                                                     \
  BENCHMARK_CAPTURE(BM_HonestCatalog, name, "matches(entry." field ", " + cel_text(pattern) + ")", std::string(field), \
                    std::string(pattern))                                                                       \
      ->Arg(5'000)->Arg(50'000)->Arg(100'000)->Unit(benchmark::kMillisecond)
FILTER_ROWS(bounded_email_catalog, "email", kBoundedEmail);
FILTER_ROWS(url_catalog, "url", kUrl);

// A caller's pattern from the context over 1, 1,000 and 10,000 names.
void BM_HonestCallerPattern(benchmark::State& state) {
  const cel::Value names = texts_of(static_cast<std::size_t>(state.range(0)),
                                    [](std::size_t i) { return "Fran\xc3\xa7oise D'Arc " + std::string(1, 'A' + i % 26); });
  run_call(state, planned("a.all(x, matches(x, b))"), names, cel::Value::string(kName));
}
BENCHMARK(BM_HonestCallerPattern)->Arg(1)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// A context's people checked by its schema: names and slugs, and names
// alone, validated against the validation's budget.
void BM_HonestContextSchema(benchmark::State& state, bool people) {
  const auto n = static_cast<std::size_t>(state.range(0));
  js::Value items = js::Value::array();
  for (std::size_t i = 0; i < n; ++i) {
    if (people) {
      items.push_back({{"name", "Name" + std::string(1, 'a' + i % 26)}, {"slug", "name-" + std::to_string(i)}});
    } else {
      items.push_back("O'Neil " + std::string(1, 'A' + i % 26));
    }
  }
  const js::Value item_schema =
      people ? js::Value{{"type", "object"},
                         {"properties",
                          {{"name", {{"type", "string"}, {"pattern", "^\\p{Lu}\\p{Ll}{1,63}$"}}},
                           {"slug", {{"type", "string"}, {"pattern", "^[a-z0-9]+(?:-[a-z0-9]+)*$"}}}}}}
             : js::Value{{"type", "string"}, {"pattern", kName}};
  const auto validator = js::Validator::build({{"type", "array"}, {"items", item_schema}}).value();
  std::string answer;
  for (auto _ : state) {
    const auto error = validator->first_error(items);
    answer = error ? error->message.substr(0, 60) : "valid";
  }
  state.SetLabel(answer);
}
BENCHMARK_CAPTURE(BM_HonestContextSchema, people, true)
    ->Arg(10'000)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HonestContextSchema, names, false)
    ->Arg(10'000)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

// --- Compiles in a call ------------------------------------------------------
//
// A call that spends its budget compiling patterns beside one that spends
// it on plain steps (probes of a list of 1,000 texts): each pattern compiled at evaluation is charged before
// RE2 or the automaton builds it, so the first call must end within a few
// times the second. Patterns come from the caller (`b`), each new, of a
// family: automata near their bound, automata past it (RE2's program),
// wide Unicode classes (RE2 asked what each holds), long alternations. The
// row's argument is how many the caller sends; the call is refused when the
// budget runs out. compile_ms and plain_ms are the calls' times (the
// thread's CPU time, median of the runs), ratio the one over the other.

std::string compile_family_pattern(std::string_view family, std::size_t i) {
  const std::string n = std::to_string(i);
  if (family == "automaton") return "(a|b)*a(a|b){10}c" + n;
  if (family == "re2") return "(a|b)*a(a|b){14}c" + n;
  if (family == "unicode") return "^[\\p{L}\\p{N}\\x{" + std::to_string(0x4e00 + i) + "}]+$";
  if (family == "alternation") {
    std::string out = "^(?:";
    for (int k = 0; k < 60; ++k) out += (k ? "|" : "") + std::string("w") + std::to_string(k) + "x" + n;
    return out + ")$";
  }
  return "(?i)[a-f][0-9]{1,40}x" + n;  // counts
}

void BM_CompilesInACall(benchmark::State& state, std::string family) {
  const auto n = static_cast<std::size_t>(state.range(0));
  // Patterns no earlier row or run has met: each run of the row its own.
  static std::size_t next = 0;
  const cel::Program compiles = planned("b.all(p, !matches(a, p))");
  // The plain call: element by element over a list the budget cannot finish.
  const cel::Program plain = planned("a.exists(x, 'tag-x' in b)");
  cel::List numbers;
  for (std::int64_t k = 0; k < 4'000'000; ++k) numbers.push_back(cel::Value::integer(k));
  const cel::Value numbers_value = cel::Value::list(std::move(numbers));
  cel::List tags;
  for (int k = 0; k < 1000; ++k) tags.push_back(cel::Value::string("tag-" + std::to_string(k)));
  const cel::Value tags_value = cel::Value::list(std::move(tags));
  std::vector<double> compile_runs;
  std::vector<double> plain_runs;
  std::uint64_t used = 0;
  std::string answer;
  for (auto _ : state) {
    cel::List patterns;
    for (std::size_t k = 0; k < n; ++k) patterns.push_back(cel::Value::string(compile_family_pattern(family, next++)));
    const cel::Value list = cel::Value::list(std::move(patterns));
    const cel::Value user = cel::Value::string("someone@example.org");
    {
      cel::Activation roots;
      roots.bind("a", user);
      roots.bind("b", list);
      cel::EvalBudget budget;
      const double start = thread_ns();
      const cel::Value v = compiles.evaluate(roots, budget);
      compile_runs.push_back(thread_ns() - start);
      used = cel::EvalLimits{}.max_steps - budget.steps_left;
      answer = cel::debug_string(v).substr(0, 60);
    }
    {
      cel::Activation roots;
      roots.bind("a", numbers_value);
      roots.bind("b", tags_value);
      cel::EvalBudget budget;
      const double start = thread_ns();
      benchmark::DoNotOptimize(plain.evaluate(roots, budget));
      plain_runs.push_back(thread_ns() - start);
    }
  }
  std::sort(compile_runs.begin(), compile_runs.end());
  std::sort(plain_runs.begin(), plain_runs.end());
  const double compile_ms = compile_runs[compile_runs.size() / 2] / 1e6;
  const double plain_ms = plain_runs[plain_runs.size() / 2] / 1e6;
  state.counters["compile_ms"] = compile_ms;
  state.counters["compile_max_ms"] = compile_runs.back() / 1e6;
  state.counters["plain_ms"] = plain_ms;
  state.counters["ratio"] = compile_ms / plain_ms;
  state.counters["steps"] = static_cast<double>(used);
  state.SetLabel(answer);
}
// A package's own list of pattern texts walked by a call,
// `[...].all(p, !matches(a, p))`: compiled when the expression is planned,
// under the package's allowance (plan_ms, and whether the allowance
// refused one), so that the call (call_ms) compiles nothing.
void BM_PackageListCall(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string expression = "[";
  for (std::size_t k = 0; k < n; ++k) expression += (k ? ", '" : "'") + compile_family_pattern("automaton", k) + "'";
  expression += "].all(p, !matches(a, p))";
  auto ast = cel::parse(expression);
  double plan_ns = 0;
  double call_ns = 0;
  bool refused = false;
  std::string answer;
  for (auto _ : state) {
    cel::PatternAllowance allowance(cel::kPackagePatternLimits);
    const cel::PatternAllowance::Scope scope(allowance);
    const double start = thread_ns();
    const cel::Program program = cel::plan(**ast, cel::Environment::standard());
    plan_ns = thread_ns() - start;
    refused = allowance.take_refused().has_value();
    const cel::Value user = cel::Value::string("someone@example.org");
    cel::Activation roots;
    roots.bind("a", user);
    cel::EvalBudget budget;
    const double call_start = thread_ns();
    answer = cel::debug_string(program.evaluate(roots, budget)).substr(0, 60);
    call_ns = thread_ns() - call_start;
  }
  state.counters["plan_ms"] = plan_ns / 1e6;
  state.counters["call_ms"] = call_ns / 1e6;
  state.counters["refused"] = refused ? 1 : 0;
  state.SetLabel(answer);
}
BENCHMARK(BM_PackageListCall)->Arg(100)->Arg(400)->Arg(1600)->Iterations(1)->Unit(benchmark::kMillisecond);

#define COMPILE_ROWS(family)                                                                      \
  BENCHMARK_CAPTURE(BM_CompilesInACall, family, std::string(#family))                          \
      ->Arg(50)->Arg(200)->Arg(800)->Iterations(3)->Unit(benchmark::kMillisecond)
COMPILE_ROWS(automaton);
COMPILE_ROWS(re2);
COMPILE_ROWS(unicode);
COMPILE_ROWS(alternation);
COMPILE_ROWS(counts);

// A context's addresses or URLs checked by its schema, against the
// validation's budget.
void BM_ContextSchemaValues(benchmark::State& state, std::string pattern, std::string kind) {
  const auto n = static_cast<std::size_t>(state.range(0));
  js::Value items = js::Value::array();
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < n; ++i) {
    texts.push_back(kind == "url" ? url_of(i) : "user" + std::to_string(i) + ".name@example" + std::to_string(i % 97) + ".org");
    items.push_back(texts.back());
  }
  const auto validator =
      js::Validator::build({{"type", "array"}, {"items", {{"type", "string"}, {"pattern", pattern}}}}).value();
  std::string answer;
  for (auto _ : state) {
    const auto error = validator->first_error(items);
    answer = error ? error->message.substr(0, 60) : "valid";
  }
  state.SetLabel(answer);
  if (!answer.starts_with("validation takes more") && (answer == "valid") != (re2_matches(pattern, texts) == n)) {
    state.SkipWithError(("answer " + answer + ", RE2's differs").c_str());
  }
}
BENCHMARK_CAPTURE(BM_ContextSchemaValues, bounded_email_schema, std::string(kBoundedEmail), std::string("email"))
    ->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ContextSchemaValues, url_schema, std::string(kUrl), std::string("url"))
    ->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// --- Slowest runs beside charges ---------------------------------------------
//
// Per form, its slowest input searched against its charge (steps at 10 ns),
// in the thread's CPU time (median and most of the runs; on a loaded
// virtual machine the most holds time the host took):
// the charge must stand at 1x to 10x of it. For the automaton, texts of
// 1, 2, 3 and 4-byte code points that never let it stop early, through a
// pattern of many classes; for building one, classes RE2 has not been asked
// about yet in this process (each iteration asks a new one).
// Searches `t` with `pattern` in the form `kind` the row's iterations, and
// reports the runs beside the charge.
void slowest_search(benchmark::State& state, const std::string& pattern, const std::string& t,
                    vesnar::platform::text::RegexSearch::Kind kind) {
  auto regex = compiled(pattern);
  if (!regex || regex->form->kind() != kind) {
    state.SkipWithError("not in the form the row measures");
    return;
  }
  // A short text is searched in batches (the clock costs a microsecond).
  const std::size_t batch = std::max<std::size_t>(1, (64 << 10) / t.size());
  std::vector<double> runs;
  for (auto _ : state) {
    const double start = thread_ns();
    for (std::size_t k = 0; k < batch; ++k) benchmark::DoNotOptimize(regex->form->search(t));
    runs.push_back((thread_ns() - start) / static_cast<double>(batch));
  }
  std::sort(runs.begin(), runs.end());
  const double median = runs[runs.size() / 2];
  const double charged = static_cast<double>(charge_of(*regex, t.size())) * kNsPerStep;
  state.counters["median_us"] = median / 1e3;
  state.counters["max_us"] = runs.back() / 1e3;
  state.counters["charged_us"] = charged / 1e3;
  state.counters["charge/median"] = charged / median;
  state.counters["charge/max"] = charged / runs.back();
  state.counters["max_ns/byte"] = runs.back() / static_cast<double>(t.size());
}

void BM_SlowestAutomatonSearch(benchmark::State& state, std::string pattern, std::string unit) {
  std::string t;
  while (t.size() < static_cast<std::size_t>(state.range(0))) t += unit;
  slowest_search(state, pattern, t, vesnar::platform::text::RegexSearch::Kind::kDfa);
}
#define SLOWEST_ROWS(name, pattern, unit)                                                         \
  BENCHMARK_CAPTURE(BM_SlowestAutomatonSearch, name, std::string(pattern), std::string(unit))  \
      ->Arg(20)->Arg(1 << 10)->Arg(1 << 20)->Iterations(20)->Unit(benchmark::kMicrosecond)
constexpr const char* kManyClasses = "^(?:[\\p{L}\\p{N}\\p{M}\\p{S}]|[a-f]|\\p{Greek}|\\p{Han}|[\\x{10000}-\\x{1FFFF}]|.)*$";
SLOWEST_ROWS(automaton_ascii, kManyClasses, "az09");
SLOWEST_ROWS(automaton_2_byte, kManyClasses, "\xc3\xa9\xd0\x96");
SLOWEST_ROWS(automaton_3_byte, kManyClasses, "\xe4\xb8\xad\xe2\x82\xac");
SLOWEST_ROWS(automaton_4_byte, kManyClasses, "\xf0\x9f\x98\x80\xf0\x90\x8c\xb0");
SLOWEST_ROWS(automaton_mixed, kManyClasses, "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");

// What the process sets up once, for all patterns: RE2 itself, the text of
// every code point that a wide class is read from.
void text_warm_up() {
  vesnar::platform::text::RegexDfa::BuildCost cost;
  benchmark::DoNotOptimize(vesnar::platform::text::RegexSearch::on_automaton("^[\\p{L}\\p{N}\\x{2fff}]+$", cost));
  benchmark::DoNotOptimize(compiled("a.c"));
}

// The length-bounded e-mail and the URL on their larger automata (their
// positions would cost several steps a byte), on texts they read to the
// end or to the most a search reads: an address of parts as long as they
// may be, a URL whose path runs on. Then the simulation of positions, on
// texts that keep as many positions live as the pattern allows: a wide
// window (a\p{L}{200}#), an automaton that outgrows its bounds
// ([ab]*a[ab]{20}c and [ab]*a[ab]{1000}c over random a and b, the second
// near the most positions), and a pattern near the most words a step may
// take.
std::string filled_text(std::size_t bytes, const std::string& prefix, const std::string& alphabet) {
  std::string t = prefix;
  std::mt19937 rng(5);
  while (t.size() < bytes) t += alphabet[rng() % alphabet.size()];
  return t;
}
void BM_SlowestLargeAutomatonSearch(benchmark::State& state, std::string pattern, std::string prefix,
                                    std::string alphabet) {
  slowest_search(state, pattern, filled_text(static_cast<std::size_t>(state.range(0)), prefix, alphabet),
                 vesnar::platform::text::RegexSearch::Kind::kDfa);
}
void BM_SlowestPositionsSearch(benchmark::State& state, std::string pattern, std::string prefix, std::string alphabet) {
  slowest_search(state, pattern, filled_text(static_cast<std::size_t>(state.range(0)), prefix, alphabet),
                 vesnar::platform::text::RegexSearch::Kind::kPositions);
}
#define SLOWEST_FILLED_ROWS(bench, name, pattern, prefix, alphabet)                                          \
  BENCHMARK_CAPTURE(bench, name, std::string(pattern), std::string(prefix), std::string(alphabet))          \
      ->Arg(20)->Arg(1 << 10)->Arg(1 << 20)->Iterations(20)->Unit(benchmark::kMicrosecond)
SLOWEST_FILLED_ROWS(BM_SlowestLargeAutomatonSearch, bounded_email_automaton, kBoundedEmail,
                    std::string(64, 'a') + "@" + std::string(253, 'b'), ".c");
SLOWEST_FILLED_ROWS(BM_SlowestLargeAutomatonSearch, url_automaton, kUrl, "https://www.example.com/", "a.-/(9");
SLOWEST_FILLED_ROWS(BM_SlowestPositionsSearch, positions_wide_window, "a\\p{L}{200}#", "", "ab");
SLOWEST_FILLED_ROWS(BM_SlowestPositionsSearch, positions_outgrown, "[ab]*a[ab]{20}c", "", "ab");
SLOWEST_FILLED_ROWS(BM_SlowestPositionsSearch, positions_most, "[ab]*a[ab]{1000}c", "", "ab");
SLOWEST_FILLED_ROWS(BM_SlowestPositionsSearch, positions_widest_step, "(?:a[ab]{3}|b){1,60}x", "", "ab");

// Building the automata of the two patterns, and failing to (an automaton
// past every bound, before its positions): the thread's time beside the
// units of work counted.
void BM_LargeAutomatonBuild(benchmark::State& state, std::string pattern) {
  double worst = 0;
  std::uint64_t work = 0;
  for (auto _ : state) {
    vesnar::platform::text::RegexDfa::BuildCost cost;
    const double start = thread_ns();
    benchmark::DoNotOptimize(vesnar::platform::text::RegexSearch::on_automaton(pattern, cost));
    worst = std::max(worst, thread_ns() - start);
    work = cost.work;
  }
  state.counters["slowest_ms"] = worst / 1e6;
  state.counters["work"] = static_cast<double>(work);
  state.counters["ns/work"] = worst / static_cast<double>(work);
}
BENCHMARK_CAPTURE(BM_LargeAutomatonBuild, bounded_email, std::string(kBoundedEmail))->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LargeAutomatonBuild, url, std::string(kUrl))->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LargeAutomatonBuild, outgrown, std::string("[ab]*a[ab]{20}c"))->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LargeAutomatonBuild, wide_window, std::string("a\\p{L}{200}#"))->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_SlowestAutomatonBuild(benchmark::State& state) {
  static int next = 0;
  double worst = 0;
  double worst_charge = 0;
  for (auto _ : state) {
    // A class no earlier iteration asked about: RE2 scans it afresh.
    const std::string pattern = "^[\\p{L}\\p{N}\\x{" + std::to_string(0x2000 + 2 * next++) + "}]{1,40}$";
    vesnar::platform::text::RegexDfa::BuildCost cost;
    const double start = thread_ns();
    benchmark::DoNotOptimize(vesnar::platform::text::RegexSearch::on_automaton(pattern, cost));
    const double ns = thread_ns() - start;
    if (ns > worst) {
      worst = ns;
      worst_charge = static_cast<double>(vesnar::platform::text::dfa_build_steps(cost.work, cost.scanned_code_points,
                                                                                 cost.scan_searches)) *
                     kNsPerStep;
    }
  }
  state.counters["slowest_ms"] = worst / 1e6;
  state.counters["charged_ms"] = worst_charge / 1e6;
  state.counters["charge/slowest"] = worst_charge / worst;
}
BENCHMARK(BM_SlowestAutomatonBuild)->Iterations(10)->Unit(benchmark::kMillisecond);

// A pattern given at evaluation, compiled in a call of its own: the median
// and the slowest of the runs (the thread's CPU time) beside the steps it
// was charged (those of the call less its search's and the call's own), at
// 10 ns a step. "#" in the pattern stands for a code point no earlier run
// used, so that RE2 is asked about its class afresh; what the process sets
// up once for all classes (the text of every code point) is set up before.
// The charge must stand at 1x to 10x the slowest run.
void BM_SlowestCompile(benchmark::State& state, std::string pattern) {
  static int next = 0;
  static const bool warm = [] {
    text_warm_up();
    return true;
  }();
  benchmark::DoNotOptimize(warm);
  const cel::Program program = planned("matches('', b)");
  std::vector<double> runs;
  double charged = 0;
  for (auto _ : state) {
    std::string text = pattern;
    if (const auto at = text.find('#'); at != std::string::npos) {
      text.replace(at, 1, "\\x{" + std::to_string(0x4e00 + next++) + "}");
    }
    const cel::Value b = cel::Value::string(text);
    cel::Activation roots;
    roots.bind("b", b);
    cel::EvalBudget budget;
    const double start = thread_ns();
    benchmark::DoNotOptimize(program.evaluate(roots, budget));
    runs.push_back(thread_ns() - start);
    auto regex = compiled(text);
    const std::uint64_t search = regex && regex->ok() ? charge_of(*regex, 0) : 0;
    const std::uint64_t used = cel::EvalLimits{}.max_steps - budget.steps_left;
    charged = static_cast<double>(used - program.fixed_cost() - search) * kNsPerStep;
  }
  std::sort(runs.begin(), runs.end());
  state.counters["median_us"] = runs[runs.size() / 2] / 1e3;
  state.counters["slowest_us"] = runs.back() / 1e3;
  state.counters["charged_us"] = charged / 1e3;
  state.counters["charge/slowest"] = charged / runs.back();
}
#define COMPILE_CHARGE_ROW(name, pattern) \
  BENCHMARK_CAPTURE(BM_SlowestCompile, name, std::string(pattern))->Iterations(15)->Unit(benchmark::kMillisecond)
COMPILE_CHARGE_ROW(automaton, "(a|b)*a(a|b){10}c1");
COMPILE_CHARGE_ROW(automaton_past_its_states, "(a|b)*a(a|b){12}c1");
COMPILE_CHARGE_ROW(automaton_past_its_states_on_classes, "[ab]*a[ab]{20}c");
COMPILE_CHARGE_ROW(nested_counts, "((a{1,10}){1,10}){1,10}b");
COMPILE_CHARGE_ROW(long_count, "x[a-z]{1,1000}y");
COMPILE_CHARGE_ROW(folded_count, "(?i)[a-f][0-9]{1,40}x");
COMPILE_CHARGE_ROW(small, "a.c");
COMPILE_CHARGE_ROW(unicode_class, "^[\\p{L}\\p{N}#]+$");
COMPILE_CHARGE_ROW(unicode_class_below_u10000, "^[\\p{Greek}\\p{Cyrillic}#]+$");
COMPILE_CHARGE_ROW(folded_unicode_classes, std::string("(?i)") + [] {
  std::string out;
  for (int i = 0; i < 40; ++i) out += "[\\p{Greek}\\p{Lu}]";
  return out;
}());
COMPILE_CHARGE_ROW(folded_unicode_classes_below_u10000, std::string("(?i)") + [] {
  std::string out;
  for (int i = 0; i < 40; ++i) out += "[\\p{Greek}\\p{Cyrillic}]";
  return out;
}());
COMPILE_CHARGE_ROW(alternation, [] {
  std::string out = "^(?:";
  for (int k = 0; k < 60; ++k) out += (k ? "|w" : "w") + std::to_string(k) + "x";
  return out + ")$";
}());

}  // namespace

BENCHMARK_MAIN();
