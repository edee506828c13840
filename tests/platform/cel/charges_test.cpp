// Work that grows with the data an evaluation touches is charged to its
// budget (env.h): `in` over lists and its hash index, deep equality and
// ordering, text functions, conversions, regular expressions and the JSON
// form check.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cel/cel.h"
#include "platform/hash/keyed_hash.h"
#include "support/colliding_keys.h"

namespace cel = vesnar::platform::cel;

namespace {

cel::Program program_of(std::string_view text, const cel::Environment& env = cel::Environment::standard()) {
  auto ast = cel::parse(text);
  EXPECT_TRUE(ast.has_value()) << text;
  return cel::plan(**ast, env);
}

// Evaluates with `a` and `b` bound; `used` receives the steps spent.
cel::Value eval_ab(const cel::Program& program, const cel::Value& a, const cel::Value& b, cel::EvalBudget& budget,
                   std::uint64_t* used = nullptr) {
  cel::Activation roots;
  roots.bind("a", a);
  roots.bind("b", b);
  const std::uint64_t before = budget.steps_left;
  cel::Value v = program.evaluate(roots, budget);
  if (used) *used = before - budget.steps_left;
  return v;
}

cel::Value text(std::size_t n, char c) { return cel::Value::string(std::string(n, c)); }
cel::Value ints(std::size_t n) {
  cel::List items;
  for (std::size_t i = 0; i < n; ++i) items.push_back(cel::Value::integer(static_cast<std::int64_t>(i)));
  return cel::Value::list(std::move(items));
}
cel::Value boxed_ints(std::size_t n) {
  cel::List items;
  for (std::size_t i = 0; i < n; ++i)
    items.push_back(cel::Value::list(cel::List{cel::Value::integer(static_cast<std::int64_t>(i))}));
  return cel::Value::list(std::move(items));
}
cel::Value keyed(std::size_t n) {
  std::vector<std::pair<cel::Value, cel::Value>> entries;
  for (std::size_t i = 0; i < n; ++i)
    entries.emplace_back(cel::Value::string("key-" + std::to_string(i)), cel::Value::integer(1));
  return cel::Value::map(*cel::Map::from_entries(std::move(entries), nullptr));
}

// `in` over an indexed list answers what a scan with equals() answers, for
// every mix of numbers across kinds (NaN, -0.0, integers near 2^53 and
// 2^63 that round), texts, bytes, bools, nulls, times and types.
TEST(CelCharges, ListIndexProbeAgreesWithAScan) {
  const double two53 = 9007199254740992.0;
  const std::vector<cel::Value> pool = {
      cel::Value::null(),
      cel::Value::boolean(true),
      cel::Value::boolean(false),
      cel::Value::integer(0),
      cel::Value::integer(1),
      cel::Value::integer(-1),
      cel::Value::uinteger(0),
      cel::Value::uinteger(1),
      cel::Value::dbl(0.0),
      cel::Value::dbl(-0.0),
      cel::Value::dbl(1.0),
      cel::Value::dbl(-1.0),
      cel::Value::dbl(0.5),
      cel::Value::dbl(std::nan("")),
      cel::Value::dbl(std::numeric_limits<double>::infinity()),
      cel::Value::integer(9007199254740992),
      cel::Value::integer(9007199254740993),
      cel::Value::integer(9007199254740991),
      cel::Value::uinteger(9007199254740993u),
      cel::Value::dbl(two53),
      cel::Value::dbl(two53 + 2),
      cel::Value::integer(std::numeric_limits<std::int64_t>::max()),
      cel::Value::integer(std::numeric_limits<std::int64_t>::min()),
      cel::Value::uinteger(9223372036854775808u),
      cel::Value::uinteger(std::numeric_limits<std::uint64_t>::max()),
      cel::Value::dbl(9223372036854775808.0),
      cel::Value::dbl(-9223372036854775808.0),
      cel::Value::dbl(18446744073709551616.0),
      cel::Value::string(""),
      cel::Value::string("a"),
      cel::Value::string("1"),
      cel::Value::bytes(""),
      cel::Value::bytes("a"),
      cel::Value::timestamp({1, 0}),
      cel::Value::duration({1, 0}),
      cel::Value::duration({0, 1}),
      cel::Value::type(cel::Kind::Int),
      cel::Value::type(cel::Kind::Uint),
  };
  const cel::Value boxed = cel::Value::list(cel::List{cel::Value::integer(1)});
  const cel::Program in = program_of("a in b");
  std::mt19937 rng(20240506);
  for (int round = 0; round < 300; ++round) {
    cel::List items;
    const std::size_t n = cel::List::kIndexThreshold + 1 + rng() % 40;
    for (std::size_t i = 0; i < n; ++i) items.push_back(pool[rng() % pool.size()]);
    // Now and then a list the index refuses, scanned instead.
    if (round % 10 == 9) items.push_back(boxed);
    const cel::Value list = cel::Value::list(items);
    std::vector<cel::Value> needles = pool;
    needles.push_back(boxed);
    for (const cel::Value& needle : needles) {
      bool expected = false;
      for (const cel::Value& item : items) expected = expected || cel::equals(needle, item);
      cel::EvalBudget budget;
      const cel::Value got = eval_ab(in, needle, list, budget);
      ASSERT_EQ(cel::debug_string(got), expected ? "true" : "false")
          << cel::debug_string(needle) << " in " << cel::debug_string(list);
    }
  }
}

// The first `in` over a long list of scalars pays for its index; later
// evaluations, on any thread, probe it for a step or two.
TEST(CelCharges, ListIndexIsBuiltOnceAcrossEvaluationsAndThreads) {
  const cel::Program in = program_of("a in b");
  const cel::Value needle = cel::Value::string("tag-500");
  const auto allow = [] {
    cel::List items;
    for (int i = 0; i < 1000; ++i) items.push_back(cel::Value::string("tag-" + std::to_string(i)));
    return cel::Value::list(std::move(items));
  };
  const cel::Value once = allow();
  std::uint64_t first = 0, second = 0;
  cel::EvalBudget b1, b2;
  EXPECT_EQ(cel::debug_string(eval_ab(in, needle, once, b1, &first)), "true");
  EXPECT_EQ(cel::debug_string(eval_ab(in, needle, once, b2, &second)), "true");
  EXPECT_GE(first, second + 1000);
  EXPECT_LT(second, 20u);
  // A copy of the value shares the index; a copy of the elements does not.
  std::uint64_t shared = 0, copied = 0;
  cel::EvalBudget b3, b4;
  const cel::Value same = once;
  const cel::Value elements = cel::Value::list(cel::List(once.as_list()));
  EXPECT_EQ(cel::debug_string(eval_ab(in, needle, same, b3, &shared)), "true");
  EXPECT_EQ(cel::debug_string(eval_ab(in, needle, elements, b4, &copied)), "true");
  EXPECT_EQ(shared, second);
  EXPECT_EQ(copied, first);

  // Threads racing for the first probe of one list: each answers right, at
  // least one built an index, and the list keeps one.
  const cel::Value raced = allow();
  constexpr int kThreads = 8;
  std::vector<std::uint64_t> used(kThreads);
  std::vector<std::string> answers(kThreads);
  std::atomic<int> ready = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      cel::EvalBudget budget;
      answers[t] = cel::debug_string(eval_ab(in, cel::Value::string("tag-" + std::to_string(t)), raced, budget, &used[t]));
    });
  for (auto& th : threads) th.join();
  std::uint64_t most = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(answers[t], "true") << t;
    most = std::max(most, used[t]);
  }
  EXPECT_GT(most, 1000u);
  std::uint64_t after = 0;
  cel::EvalBudget b5;
  EXPECT_EQ(cel::debug_string(eval_ab(in, needle, raced, b5, &after)), "true");
  EXPECT_EQ(after, second);
}

// Each operation, given a small budget, answers on small data and fails
// with the step limit on large data it would otherwise go through for one
// step (or one call's worth).
TEST(CelCharges, DataProportionalWorkSpendsTheBudget) {
  const std::string mib(1 << 20, 'x');
  std::string ab(16 << 10, 'a');
  std::mt19937 rng(5);
  for (char& c : ab) c = rng() % 2 ? 'a' : 'b';
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "a{1,9}";
  std::string durations;
  while (durations.size() < (1 << 20)) durations += "1s";
  struct Case {
    const char* expression;
    cel::Value small_a, small_b, large_a, large_b;
    const char* small_result;
  };
  const Case cases[] = {
      {"a in b", cel::Value::list({cel::Value::integer(-1)}), boxed_ints(3), cel::Value::list({cel::Value::integer(-1)}),
       boxed_ints(20'000), "false"},
      // The first probe of a long list of scalars builds its index.
      {"a in b", cel::Value::integer(-1), ints(20), cel::Value::integer(-1), ints(20'000), "false"},
      {"a == b", ints(20), ints(20), ints(20'000), ints(20'000), "true"},
      {"a == b", cel::Value::list({ints(20)}), cel::Value::list({ints(20)}), cel::Value::list({ints(20'000)}),
       cel::Value::list({ints(20'000)}), "true"},
      {"a == b", keyed(20), keyed(20), keyed(20'000), keyed(20'000), "true"},
      {"a != b", text(100, 'x'), text(100, 'x'), cel::Value::string(mib), cel::Value::string(mib), "false"},
      {"a == b", cel::Value::bytes("xy"), cel::Value::bytes("xy"), cel::Value::bytes(mib), cel::Value::bytes(mib), "true"},
      {"a < b", text(100, 'x'), text(100, 'y'), cel::Value::string(mib), cel::Value::string(mib + "y"), "true"},
      {"a.contains(b)", text(100, 'a'), cel::Value::string("aab"), text(1 << 20, 'a'),
       cel::Value::string(std::string(300, 'a') + "b"), "false"},
      {"a.startsWith(b)", text(100, 'x'), text(99, 'x'), cel::Value::string(mib), text((1 << 20) - 1, 'x'), "true"},
      {"a.endsWith(b)", text(100, 'x'), text(99, 'x'), cel::Value::string(mib), text((1 << 20) - 1, 'x'), "true"},
      {"size(a) == size(b)", text(100, 'x'), text(100, 'x'), cel::Value::string(mib), cel::Value::string(mib), "true"},
      {"string(a) == b", cel::Value::bytes("xx"), cel::Value::string("xx"), cel::Value::bytes(mib), text(1, 'x'), "true"},
      {"bytes(a) == b", cel::Value::string("xx"), cel::Value::bytes("xx"), cel::Value::string(mib), cel::Value::bytes("x"),
       "true"},
      {"int(a) == b", text(100, '0'), cel::Value::integer(0), text(1 << 20, '0'), cel::Value::integer(0), "true"},
      {"uint(a) == b", text(100, '0'), cel::Value::uinteger(0), text(1 << 20, '0'), cel::Value::uinteger(0), "true"},
      {"double(a) == b", text(100, '0'), cel::Value::dbl(0), text(1 << 20, '0'), cel::Value::dbl(0), "true"},
      {"duration(a) == b", cel::Value::string("1s1s"), cel::Value::duration({2, 0}), cel::Value::string(durations),
       cel::Value::duration({1 << 19, 0}), "true"},
      {"timestamp(a) == timestamp(0)", cel::Value::string("1970-01-01T00:00:00Z"), cel::Value::null(),
       cel::Value::string("1970-01-01T00:00:00" + std::string(1 << 20, 'Z')), cel::Value::null(), "true"},
      {"matches(a, 'a[ab]{30}c')", cel::Value::string("ab"), cel::Value::null(), cel::Value::string(ab),
       cel::Value::null(), "false"},
      {"matches(a, b)", cel::Value::string("abc"), cel::Value::string("b"), cel::Value::string("abc"),
       cel::Value::string(wide), "true"},
  };
  cel::EvalLimits limits;
  limits.max_steps = 2000;
  for (const Case& c : cases) {
    const cel::Program program = program_of(c.expression);
    cel::EvalBudget small(limits);
    EXPECT_EQ(cel::debug_string(eval_ab(program, c.small_a, c.small_b, small)), c.small_result) << c.expression;
    cel::EvalBudget large(limits);
    const cel::Value over = eval_ab(program, c.large_a, c.large_b, large);
    ASSERT_TRUE(over.is_error()) << c.expression << ": " << cel::debug_string(over);
    EXPECT_EQ(over.as_error().code, cel::ErrorCode::Limit) << c.expression;
    EXPECT_EQ(over.as_error().message, "evaluation step limit of 2,000 steps per evaluation reached") << c.expression;
    // The default budget pays for the large data.
    cel::EvalBudget plenty;
    const cel::Value paid = eval_ab(program, c.large_a, c.large_b, plenty);
    EXPECT_FALSE(paid.is_error() && paid.as_error().code == cel::ErrorCode::Limit) << c.expression;
  }
}

// Regular expressions are charged what their search can cost, before it
// runs: a literal as a text search, an anchored ASCII shape as a scan, any
// other pattern by the positions that can be live at one byte. The honest
// calls below once spent the whole budget (a surname check 20,000 steps a
// name, a literal searched through 256 KiB 268,000,000); each now answers
// within the steps given, the same in every run.
TEST(CelCharges, RegexSearchesCostTheirLivePositions) {
  std::mt19937 rng(3);
  const char* const kNames[] = {"M\xc3\xbc" "ller", "Schmidt", "\xc3\x93" "lafsson", "Nowak", "\xc3\x85" "berg", "Ng"};
  cel::List surnames;
  for (int i = 0; i < 50; ++i) surnames.push_back(cel::Value::string(kNames[rng() % 6]));
  cel::List values;
  for (int i = 0; i < 1000; ++i) values.push_back(cel::Value::string("value " + std::to_string(i) + " 0"));
  struct Case {
    const char* expression;
    cel::Value a;
    const char* result;
    std::uint64_t at_most;
  };
  const Case cases[] = {
      {"a.all(n, n.matches('^\\\\p{Lu}\\\\p{Ll}{1,63}$'))", cel::Value::list(cel::List(surnames)), "true", 50'000},
      {"a.matches('needle-not-there')", text(256 << 10, 'x'), "false", 150'000},
      {"a.matches('^xx')", text(256 << 10, 'x'), "true", 100},
      {"a.exists(v, v.matches('^value 4[0-9]* 0$'))", cel::Value::list(std::move(values)), "true", 40'000},
  };
  for (const Case& c : cases) {
    const cel::Program program = program_of(c.expression);
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    cel::EvalBudget one;
    EXPECT_EQ(cel::debug_string(eval_ab(program, c.a, cel::Value(), one, &first)), c.result) << c.expression;
    cel::EvalBudget two;
    eval_ab(program, c.a, cel::Value(), two, &second);
    EXPECT_LE(first, c.at_most) << c.expression;
    EXPECT_EQ(first, second) << c.expression;
  }
  // The search width prices the slow path: random a and b against
  // a[ab]{30}c on RE2 ("(?m)" keeps it there), 32 positions live, cost 336
  // steps a byte; on the simulation of its positions, a few.
  std::string ab(2 << 10, 'a');
  for (char& c : ab) c = rng() % 2 ? 'a' : 'b';
  std::uint64_t used = 0;
  cel::EvalBudget budget;
  EXPECT_EQ(cel::debug_string(eval_ab(program_of("a.matches('(?m)a[ab]{30}c')"), cel::Value::string(ab), cel::Value(),
                                      budget, &used)),
            "false");
  EXPECT_GE(used, cel::regex_search_steps(ab.size(), 32));
  std::uint64_t simulated = 0;
  cel::EvalBudget positions;
  EXPECT_EQ(cel::debug_string(eval_ab(program_of("a.matches('a[ab]{30}c')"), cel::Value::string(ab), cel::Value(),
                                      positions, &simulated)),
            "false");
  EXPECT_LT(simulated, used / 50);
}

// A pattern given at evaluation is compiled once for the budget, charged
// before RE2 builds it: a loop over elements pays for it once, then only
// for the searches; a pattern the budget cannot pay for fails with the
// step limit before RE2 builds anything (\p{L}{80} took RE2 46 to 177 ms;
// it now runs on its automaton of 81 states, \p{L}*a\p{L}{80}, whose
// automaton would pass any bound, on its 82 positions, and the same with
// "(?m)" takes RE2).
TEST(CelCharges, PatternsGivenAtEvaluationCompileOncePerBudget) {
  const cel::Program all = program_of("a.all(e, e.matches(b))");
  const cel::Value pattern = cel::Value::string("^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}$");
  auto steps_for = [&](std::size_t n) {
    cel::List addresses;
    for (std::size_t i = 0; i < n; ++i) addresses.push_back(cel::Value::string("user" + std::to_string(i % 10) + "@example.org"));
    cel::EvalBudget budget;
    std::uint64_t used = 0;
    EXPECT_EQ(cel::debug_string(eval_ab(all, cel::Value::list(std::move(addresses)), pattern, budget, &used)), "true");
    return used;
  };
  const std::uint64_t one = steps_for(1);
  const std::uint64_t two = steps_for(2);
  EXPECT_EQ(steps_for(1000), one + 999 * (two - one));
  EXPECT_LT(steps_for(1000), 3'000'000u);

  cel::EvalBudget budget;
  const cel::Value wide = eval_ab(program_of("a.matches(b)"), cel::Value::string("x"),
                                  cel::Value::string("(?m)\\p{L}*a\\p{L}{80}"), budget);
  ASSERT_TRUE(wide.is_error()) << cel::debug_string(wide);
  EXPECT_EQ(wide.as_error().message, "evaluation step limit of 8,000,000 steps per evaluation reached");
  cel::EvalBudget again;
  EXPECT_EQ(cel::debug_string(eval_ab(program_of("a.matches(b)"), cel::Value::string("x"),
                                      cel::Value::string("\\p{L}{80}"), again)),
            "false");
  cel::EvalBudget simulated;
  EXPECT_EQ(cel::debug_string(eval_ab(program_of("a.matches(b)"), cel::Value::string("x"),
                                      cel::Value::string("\\p{L}*a\\p{L}{80}"), simulated)),
            "false");
}

// Maps: keys that a fixed hash would put in one bucket (texts sharing one
// std::hash value, ints that are multiples of 2^20) are looked up for what
// ordinary keys cost, the texts in a map converted from JSON as a caller's
// context is. Each key is looked up once: `b.all(k, k in a)`.
TEST(CelCharges, ChosenMapKeysCostWhatOrdinaryKeysCost) {
  constexpr std::size_t n = 2000;
  const auto texts = [](const std::vector<std::string>& keys) {
    vesnar::platform::json::Value object = vesnar::platform::json::Value::object();
    cel::List names;
    for (const std::string& key : keys) {
      object[key] = 0;
      names.push_back(cel::Value::string(key));
    }
    return std::make_pair(*cel::from_json(object), cel::Value::list(std::move(names)));
  };
  const auto integers = [](int shift) {
    std::vector<std::pair<cel::Value, cel::Value>> entries;
    cel::List keys;
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(n); ++k) {
      entries.emplace_back(cel::Value::integer(k << shift), cel::Value::null());
      keys.push_back(cel::Value::integer(k << shift));
    }
    return std::make_pair(cel::Value::map(*cel::Map::from_entries(std::move(entries), nullptr)),
                          cel::Value::list(std::move(keys)));
  };
  const struct {
    const char* name;
    std::pair<cel::Value, cel::Value> chosen, ordinary;
  } cases[] = {
      {"texts", texts(vesnar::testing::std_hash_colliding_keys(n)), texts(vesnar::testing::random_keys(n, 16, 3))},
      {"ints", integers(20), integers(0)},
  };
  const cel::Program all_in = program_of("b.all(k, k in a)");
  for (const auto& c : cases) {
    std::uint64_t chosen = 0, ordinary = 0;
    cel::EvalBudget b1, b2;
    EXPECT_EQ(cel::debug_string(eval_ab(all_in, c.chosen.first, c.chosen.second, b1, &chosen)), "true") << c.name;
    EXPECT_EQ(cel::debug_string(eval_ab(all_in, c.ordinary.first, c.ordinary.second, b2, &ordinary)), "true")
        << c.name;
    EXPECT_LE(chosen, ordinary + n / 10) << c.name;
  }
}

// What a lookup in a map or a probe of a list's index is charged depends on
// the call alone, not on how long a walk of its bucket happens to be under
// the process's key. Texts that share the low 10 bits of their hash under
// one key (and so a bucket of any map or index of up to 1,024 buckets,
// found by trying) make long walks under that key and short ones under
// another; each call costs the same steps and bytes under both.
TEST(CelCharges, LookupsChargeAlikeUnderEveryKey) {
  constexpr vesnar::platform::hash::SipKey kChosen{0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL};
  constexpr vesnar::platform::hash::SipKey kOther{0xa4093822299f31d0ULL, 0x082efa98ec4e6c89ULL};
  constexpr std::size_t n = 64;
  std::vector<std::string> same_bucket;
  {
    const vesnar::platform::hash::KeyForTesting key(kChosen);
    const std::uint64_t low = vesnar::platform::hash::bytes("k0") & 0x3ff;
    for (std::uint64_t i = 0; same_bucket.size() <= n; ++i) {
      std::string name = "k" + std::to_string(i);
      if ((vesnar::platform::hash::bytes(name) & 0x3ff) == low) same_bucket.push_back(std::move(name));
    }
  }
  const std::string missing = same_bucket.back();  // shares the bucket, in neither container
  same_bucket.pop_back();
  struct Spent {
    std::string result;
    std::uint64_t steps = 0;
    std::uint64_t bytes = 0;
  };
  // `a` is the missing text, or the map made again in the reverse order.
  const struct {
    cel::Program program;
    bool a_is_map;
  } calls[] = {
      {program_of("a in b"), false},                      // a map's lookup
      {program_of("a in b.map(k, k) || b.all(k, k in b)"), false},  // probes of a list's index; lookups found
      {program_of("a == b"), true},                       // every member of one map looked up in the other
  };
  const auto map_of = [&](bool reversed) {
    std::vector<std::pair<cel::Value, cel::Value>> entries;
    for (const std::string& name : same_bucket) entries.emplace_back(cel::Value::string(name), cel::Value::null());
    if (reversed) std::reverse(entries.begin(), entries.end());
    return cel::Value::map(*cel::Map::from_entries(std::move(entries), nullptr));
  };
  // The same call, its containers made under `key`.
  const auto run = [&](const cel::Program& program, bool a_is_map, const vesnar::platform::hash::SipKey& key) {
    const vesnar::platform::hash::KeyForTesting in_force(key);
    const cel::Value a = a_is_map ? map_of(true) : cel::Value::string(missing);
    cel::EvalBudget budget;
    Spent spent;
    spent.result = cel::debug_string(eval_ab(program, a, map_of(false), budget, &spent.steps));
    spent.bytes = cel::EvalLimits{}.max_built_bytes - budget.built_bytes_left;
    return spent;
  };
  for (const auto& call : calls) {
    const Spent chosen = run(call.program, call.a_is_map, kChosen);
    const Spent other = run(call.program, call.a_is_map, kOther);
    EXPECT_EQ(chosen.result, other.result);
    EXPECT_EQ(chosen.steps, other.steps) << chosen.result;
    EXPECT_EQ(chosen.bytes, other.bytes) << chosen.result;
  }
}

// The first limit reached exhausts the whole budget: work that goes on
// (a conversion, a search, a later evaluation) stops at its next charge,
// and every Limit error names that first limit.
TEST(CelCharges, TheFirstLimitReachedSpendsEverything) {
  cel::EvalBudget budget(cel::EvalLimits{.max_steps = 1000, .max_built_bytes = 1000});
  ASSERT_TRUE(cel::charge_built(budget, 2000).has_value());
  const std::string memory = "evaluation memory limit of 1,000 bytes of built values per evaluation reached";
  EXPECT_EQ(budget.exhausted, memory);
  EXPECT_EQ(budget.steps_left, 0u);
  const auto step = cel::charge_steps(budget, 1);
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->as_error().message, memory);
  EXPECT_EQ(cel::to_json(ints(3), budget).error(), memory);
  EXPECT_EQ(cel::debug_string(eval_ab(program_of("a in b"), cel::Value::integer(-1), ints(20), budget)),
            "error: " + memory);
  // A limit of the caller's own likewise; a later one does not replace it.
  cel::EvalBudget own;
  EXPECT_EQ(cel::exhaust(own, "too deep"), "too deep");
  EXPECT_EQ(own.steps_left, 0u);
  EXPECT_EQ(own.built_bytes_left, 0u);
  EXPECT_EQ(cel::exhaust(own, "other"), "too deep");
}

// Converting to and from JSON builds a counterpart of the value, charged
// by its values and the bytes it holds: a large value's conversion is
// refused by a budget whose steps or bytes cannot pay for it.
TEST(CelCharges, ConversionsSpendStepsAndBytes) {
  vesnar::platform::json::Value large = vesnar::platform::json::Value::array();
  for (int i = 0; i < 2000; ++i) large.push_back({{"name", "item " + std::to_string(i)}, {"n", i}});
  const cel::Value converted = cel::from_json(large).value();
  struct Case {
    cel::EvalLimits limits;
    const char* message;
  };
  const Case cases[] = {
      {{.max_steps = 20'000}, "evaluation step limit of 20,000 steps per evaluation reached"},
      {{.max_built_bytes = 200'000}, "evaluation memory limit of 200,000 bytes of built values per evaluation reached"},
  };
  for (const Case& c : cases) {
    cel::EvalBudget from(c.limits);
    EXPECT_EQ(cel::from_json(large, from).error(), c.message);
    cel::EvalBudget to(c.limits);
    EXPECT_EQ(cel::to_json(converted, to).error(), c.message);
  }
  cel::EvalBudget plenty;
  ASSERT_TRUE(cel::from_json(large, plenty).has_value());
  ASSERT_TRUE(cel::to_json(converted, plenty).has_value());
  // Each side: 6,001 values and 4,000 members.
  EXPECT_GE(cel::EvalLimits{}.max_steps - plenty.steps_left, 2 * 10'001 * cel::kConversionSteps);
  EXPECT_GE(cel::EvalLimits{}.max_built_bytes - plenty.built_bytes_left, 2 * 6'001 * 16u);
}

// contains runs in linear time and answers what a plain search answers.
TEST(CelCharges, ContainsAnswersAsAPlainSearch) {
  const cel::Program contains = program_of("a.contains(b)");
  const std::string texts[] = {"", "a", "ab", "aab", "abab", "aaaaaaaaab", "xaaaab", "ba", "\xc3\xa9t\xc3\xa9"};
  for (const std::string& s : texts)
    for (const std::string& t : texts) {
      cel::EvalBudget budget;
      EXPECT_EQ(cel::debug_string(eval_ab(contains, cel::Value::string(s), cel::Value::string(t), budget)),
                s.find(t) != std::string::npos ? "true" : "false")
          << s << " / " << t;
    }
}

// check_json_form, called by a registered function, is charged a step per
// value it looks at.
TEST(CelCharges, JsonFormCheckSpendsTheBudget) {
  cel::Environment env = cel::Environment::standard();
  env.define("json_ok", {[](const cel::Call& call) {
                           auto checked = cel::check_json_form(call.args[0]);
                           return checked ? cel::Value::boolean(true) : cel::function_error("json_ok", checked.error());
                         },
                         {}});
  const cel::Program program = program_of("json_ok(a)", env);
  cel::EvalLimits limits;
  limits.max_steps = 2000;
  cel::EvalBudget small(limits), large(limits);
  EXPECT_EQ(cel::debug_string(eval_ab(program, boxed_ints(20), cel::Value(), small)), "true");
  const cel::Value over = eval_ab(program, boxed_ints(20'000), cel::Value(), large);
  ASSERT_TRUE(over.is_error());
  EXPECT_EQ(over.as_error().code, cel::ErrorCode::Limit);
  EXPECT_EQ(over.as_error().message, "evaluation step limit of 2,000 steps per evaluation reached");
  // Outside an evaluation nothing is charged or refused.
  EXPECT_TRUE(cel::check_json_form(boxed_ints(20'000)).has_value());
}

}  // namespace
