// Lists and maps with deferred contents: built once, by the first reader,
// whatever reads them (the interpreter, copies) and from however many
// threads at once; readers that keep nothing of them (equality, conversion
// to JSON) build what they read for themselves, once, and let it go.
#include <algorithm>
#include <cmath>
#include <optional>
#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cel/cel.h"

namespace cel = vesnar::platform::cel;

namespace {

// How often sources were asked for contents and destroyed.
struct Counts {
  std::atomic<int> built{0};
  std::atomic<int> destroyed{0};
};

// The list [1, 2, 3] or the map {"a": [1, 2, 3], "b": "x"}, whose list is
// deferred too; `fail_first` throws on the first attempt; `kept`: a list
// keeps it once built.
class Source final : public cel::ListSource, public cel::MapSource {
 public:
  explicit Source(Counts& counts, std::latch* started = nullptr, bool fail_first = false, bool kept = false)
      : counts_(counts), started_(started), fail_first_(fail_first), kept_(kept) {}
  ~Source() override { ++counts_.destroyed; }
  bool kept_while_built() const override { return kept_; }

  std::vector<cel::Value> build_list() override {
    arrive();
    return {cel::Value::integer(1), cel::Value::integer(2), cel::Value::integer(3)};
  }
  cel::Map build_map() override {
    arrive();
    std::vector<std::pair<cel::Value, cel::Value>> members;
    members.emplace_back(cel::Value::string("a"), cel::Value::deferred_list(std::make_unique<Source>(counts_)));
    members.emplace_back(cel::Value::string("b"), cel::Value::string("x"));
    return *cel::Map::from_entries(std::move(members), nullptr);
  }

 private:
  void arrive() {
    if (fail_first_) {
      fail_first_ = false;
      throw std::runtime_error("not yet");
    }
    ++counts_.built;
    // Every reader has started before the contents are there.
    if (started_ != nullptr) started_->arrive_and_wait();
  }

  Counts& counts_;
  std::latch* started_;
  bool fail_first_;
  bool kept_;
};

cel::Value evaluate(std::string_view text, const cel::Value& v) {
  auto ast = cel::parse(text);
  EXPECT_TRUE(ast.has_value()) << text;
  cel::Activation roots;
  roots.bind("v", v);
  return cel::plan(**ast, cel::Environment::standard()).evaluate(roots);
}

TEST(CelDeferred, EveryReaderSeesTheContentsBuiltOnce) {
  Counts counts;
  const cel::Value map = cel::Value::deferred_map(std::make_unique<Source>(counts));
  EXPECT_EQ(map.kind(), cel::Kind::Map);
  EXPECT_EQ(counts.built, 0);
  struct Case {
    const char* expression;
    const char* result;
  } cases[] = {
      {"v.b", "\"x\""},
      {"size(v) == 2 && size(v.a) == 3", "true"},
      {"2 in v.a && 'a' in v && !('c' in v)", "true"},
      {"v.a.map(x, x * 2)", "[2, 4, 6]"},
      {"v == {'b': 'x', 'a': [1, 2, 3]}", "true"},
      {"has(v.c)", "false"},
  };
  for (const Case& c : cases) EXPECT_EQ(cel::debug_string(evaluate(c.expression, map)), c.result) << c.expression;
  EXPECT_EQ(counts.built, 2);  // the map and its list, once each

  const auto json = cel::to_json(cel::Value::deferred_map(std::make_unique<Source>(counts)));
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(vesnar::platform::json::write_compact(*json), R"({"a":[1,2,3],"b":"x"})");

  // A copy of the contents is a container made whole.
  const cel::List copy = cel::Value::deferred_list(std::make_unique<Source>(counts)).as_list();
  EXPECT_EQ(cel::debug_string(cel::Value::list(copy)), "[1, 2, 3]");
}

TEST(CelDeferred, SourcesAreDestroyedReadOrNot) {
  Counts counts;
  {
    const cel::Value unread = cel::Value::deferred_list(std::make_unique<Source>(counts));
    const cel::Value read = cel::Value::deferred_map(std::make_unique<Source>(counts));
    EXPECT_EQ(read.as_map().size(), 2u);
    EXPECT_EQ(counts.destroyed, 1);  // the map's, once built
  }
  EXPECT_EQ(counts.built, 1);
  EXPECT_EQ(counts.destroyed, 3);  // and the unread list's, and the map's unread list's
}

// A list source that asks to be kept once it built the elements (one that
// answers for what it built while the list holds it) goes with the list.
TEST(CelDeferred, AListKeepsTheSourceThatAsksToBeKept) {
  Counts counts;
  {
    const cel::Value list = cel::Value::deferred_list(std::make_unique<Source>(counts, nullptr, false, true));
    EXPECT_EQ(list.as_list().size(), 3u);
    EXPECT_EQ(list.list_size(), 3u);
    EXPECT_EQ(counts.built, 1);
    EXPECT_EQ(counts.destroyed, 0);
  }
  EXPECT_EQ(counts.destroyed, 1);
}

TEST(CelDeferred, AFailedBuildIsTriedAgainByTheNextReader) {
  Counts counts;
  const cel::Value list = cel::Value::deferred_list(std::make_unique<Source>(counts, nullptr, true));
  EXPECT_THROW((void)list.as_list(), std::runtime_error);
  EXPECT_EQ(list.as_list().size(), 3u);
  EXPECT_EQ(counts.built, 1);
}

// Readers on many threads at once: one builds while the others wait, and
// all see the same contents.
TEST(CelDeferred, ReadersOnManyThreadsShareOneBuild) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    Counts counts;
    // The builder waits for itself and one more reader to have started.
    std::latch started(2);
    std::latch go(kThreads);
    const cel::Value map = cel::Value::deferred_map(std::make_unique<Source>(counts, &started));
    std::vector<std::string> seen(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          go.arrive_and_wait();
          if (i == 0) started.count_down();
          seen[i] = cel::debug_string(map);
        });
      }
    }
    EXPECT_EQ(counts.built, 2) << round;  // the map and, once, its list
    for (const auto& text : seen) EXPECT_EQ(text, R"({"a": [1, 2, 3], "b": "x"})") << round;
  }
}

// A tree of deferred maps, each holding `fanout` more down to `depth`,
// counting the trees alive (made, not yet released) and the most at once.
struct Alive {
  int now = 0;
  int most = 0;
  int built = 0;
};

class Tree final : public cel::MapSource {
 public:
  Tree(Alive& alive, int depth, int fanout) : alive_(alive), depth_(depth), fanout_(fanout) {
    alive_.most = std::max(alive_.most, ++alive_.now);
  }
  ~Tree() override { --alive_.now; }
  cel::Map build_map() override {
    ++alive_.built;
    std::vector<std::pair<cel::Value, cel::Value>> members;
    for (int i = 0; i < (depth_ > 0 ? fanout_ : 0); ++i) {
      members.emplace_back(cel::Value::string("m" + std::to_string(i)),
                           cel::Value::deferred_map(std::make_unique<Tree>(alive_, depth_ - 1, fanout_)));
    }
    members.emplace_back(cel::Value::string("depth"), cel::Value::integer(depth_));
    return *cel::Map::from_entries(std::move(members), nullptr);
  }

 private:
  Alive& alive_;
  int depth_;
  int fanout_;
};

// Equality and conversion to JSON read a container not built yet for
// themselves: a large deferred value compared or converted whole is made on
// the way down only, and the container stays unbuilt; a container already
// built is read as it is.
TEST(CelDeferred, ReadersThatKeepNothingBuildForThemselves) {
  constexpr int kDepth = 7;
  constexpr int kFanout = 3;  // 3,280 trees in all
  Alive alive;
  const cel::Value a = cel::Value::deferred_map(std::make_unique<Tree>(alive, kDepth, kFanout));
  const cel::Value b = cel::Value::deferred_map(std::make_unique<Tree>(alive, kDepth, kFanout));
  const auto json = cel::to_json(a);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->size(), static_cast<std::size_t>(kFanout + 1));
  EXPECT_TRUE(cel::equals(a, b));
  EXPECT_EQ(alive.built, 3 * 3280);  // every tree of a twice, every tree of b once
  EXPECT_LE(alive.most, 2 * (kDepth + 1) * kFanout + 2);  // the trees on the way down
  EXPECT_EQ(alive.now, 2);  // a and b, still unbuilt
  EXPECT_EQ(a.as_map().size(), static_cast<std::size_t>(kFanout + 1));
  EXPECT_EQ(alive.built, 3 * 3280 + 1);
  cel::Value marked = a;  // its trees hold no NaN
  marked.mark_json_form();
  EXPECT_TRUE(cel::equals(marked, marked));  // one container with a JSON form: nothing read
  EXPECT_EQ(alive.built, 3 * 3280 + 1);
}

// A chain of deferred maps, each holding the next, as deep as a chain of
// references read to its end: released without recursing once per level.
class Link final : public cel::MapSource {
 public:
  explicit Link(int left) : left_(left) {}
  cel::Map build_map() override {
    std::vector<std::pair<cel::Value, cel::Value>> members;
    if (left_ > 0) members.emplace_back(cel::Value::string("next"), cel::Value::deferred_map(std::make_unique<Link>(left_ - 1)));
    return *cel::Map::from_entries(std::move(members), nullptr);
  }

 private:
  int left_;
};

TEST(CelDeferred, DeepContentsAreReleasedWithoutRecursion) {
  constexpr int kDepth = 200'000;
  cel::Value root = cel::Value::deferred_map(std::make_unique<Link>(kDepth));
  const cel::Value* node = &root;
  int depth = 0;
  while (const cel::Value* next = node->as_map().find("next")) {
    node = next;
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  root = cel::Value();  // would overflow the stack if each level released the next
}

// A list of doubles, or the map {"x": the first}, that may name an
// identity and know its size and member names.
class Numbers final : public cel::ListSource, public cel::MapSource {
 public:
  Numbers(int& built, std::vector<double> items, const void* identity, bool knows)
      : built_(built), items_(std::move(items)), identity_(identity), knows_(knows) {}

  std::vector<cel::Value> build_list() override {
    ++built_;
    std::vector<cel::Value> out;
    for (const double item : items_) out.push_back(cel::Value::dbl(item));
    return out;
  }
  cel::Map build_map() override {
    ++built_;
    std::vector<std::pair<cel::Value, cel::Value>> members;
    members.emplace_back(cel::Value::string("x"), cel::Value::dbl(items_.front()));
    return *cel::Map::from_entries(std::move(members), nullptr);
  }
  std::optional<std::size_t> known_size() override {
    return knows_ ? std::optional<std::size_t>(items_.size()) : std::nullopt;
  }
  std::optional<bool> has_member(std::string_view name) override {
    return knows_ ? std::optional<bool>(name == "x") : std::nullopt;
  }
  const void* identity() const override { return identity_; }

 private:
  int& built_;
  std::vector<double> items_;
  const void* identity_;
  bool knows_;
};

// Containers whose sources name one identity hold equal contents: equal
// unread when both have a JSON form, which holds no NaN; read and compared
// otherwise, where a NaN equals nothing.
TEST(CelDeferred, SourcesOfOneIdentityAreEqualUnread) {
  const int one = 0;
  const int other = 0;
  int built = 0;
  const auto list = [&](std::vector<double> items, const void* identity, bool marked) {
    cel::Value out = cel::Value::deferred_list(std::make_unique<Numbers>(built, std::move(items), identity, false));
    return marked ? std::move(out.mark_json_form()) : out;
  };
  const auto map = [&](double x, const void* identity, bool marked) {
    cel::Value out = cel::Value::deferred_map(std::make_unique<Numbers>(built, std::vector{x}, identity, false));
    return marked ? std::move(out.mark_json_form()) : out;
  };
  struct Case {
    const char* name;
    cel::Value a;
    cel::Value b;
    bool equal;
    int built;  // sources asked for contents
  };
  const Case cases[] = {
      {"lists of one identity", list({1, 2}, &one, true), list({1, 2}, &one, true), true, 0},
      {"maps of one identity", map(1, &one, true), map(1, &one, true), true, 0},
      {"two identities", list({1, 2}, &one, true), list({1, 2}, &other, true), true, 2},
      {"two identities, unequal", map(1, &one, true), map(2, &other, true), false, 2},
      {"no identity", list({1}, nullptr, true), list({1}, nullptr, true), true, 2},
      {"one without a JSON form", list({1}, &one, true), list({1}, &one, false), true, 2},
      {"NaN, without a JSON form", list({NAN}, &one, false), list({NAN}, &one, false), false, 2},
      {"map holding NaN", map(NAN, &one, false), map(NAN, &one, false), false, 2},
  };
  for (const Case& c : cases) {
    built = 0;
    EXPECT_EQ(cel::equals(c.a, c.b), c.equal) << c.name;
    EXPECT_EQ(built, c.built) << c.name;
  }
}

// A list's length and a map's member names are asked of a source that
// knows them, which then builds nothing; of one that does not, the
// contents are built, as for any reader.
TEST(CelDeferred, SizesAndMemberNamesAskedOfTheSource) {
  for (const bool knows : {true, false}) {
    int built = 0;
    const cel::Value list = cel::Value::deferred_list(std::make_unique<Numbers>(built, std::vector{1.0, 2.0}, nullptr, knows));
    const cel::Value map = cel::Value::deferred_map(std::make_unique<Numbers>(built, std::vector{1.0}, nullptr, knows));
    EXPECT_EQ(list.list_size(), 2u);
    EXPECT_TRUE(map.has_member("x"));
    EXPECT_FALSE(map.has_member("y"));
    EXPECT_EQ(built, knows ? 0 : 2);
    // Once built, the contents answer.
    EXPECT_EQ(list.as_list().size(), 2u);
    EXPECT_EQ(map.as_map().size(), 1u);
    EXPECT_EQ(list.list_size(), 2u);
    EXPECT_TRUE(map.has_member("x"));
    EXPECT_FALSE(map.has_member("y"));
    EXPECT_EQ(built, 2);
  }
}

}  // namespace
