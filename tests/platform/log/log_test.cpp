// The logging facade: records reach every installed sink intact, nothing is
// built while no sink listens, and a removed sink is never called again,
// even with other threads emitting at the same time.
#include "platform/log/log.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vesnar::platform::log {
namespace {

// Capture keeps an owned copy of every record its sink is handed, with the thread it ran on; the
// tests install it, emit, then compare. Sinks are shared by the whole process, so each test counts
// on none being left over and drops its handles before it ends. The sink points back at its
// Capture, which therefore must stay in place and outlive the handle: declare it first, so that
// the handle is destroyed before it.
struct Capture {
  std::mutex mutex;
  std::vector<OwnedRecord> records;
  std::vector<std::thread::id> threads;

  SinkHandle install() {
    return add_sink([this](const Record& r) {
      std::lock_guard lock(mutex);
      records.emplace_back(r);
      threads.push_back(std::this_thread::get_id());
    });
  }
};

TEST(Log, NoSinkBuildsNothing) {
  // A sink left behind by another test would make the builders below run, so stop here rather than
  // report a misleading count.
  ASSERT_FALSE(enabled());
  int built = 0;
  emit("t", Level::info, "m", [&] {
    ++built;
    return Fields{};
  });
  Target("t").debug("m", [&] {
    ++built;
    return Fields{{"k", "v"}};
  });
  EXPECT_EQ(built, 0);
}

TEST(Log, RecordsArriveWhole) {
  Capture capture;
  auto handle = capture.install();
  ASSERT_TRUE(enabled());

  const std::string source = "git+https://<redacted>@example.com/p.git";
  Target refresh("vesnar::sdk::refresh");
  refresh.warning("refresh failed", [&] {
    return Fields{{"source", source}, {"consecutive_failures", std::uint64_t{3}}, {"error", "boom"}};
  });
  refresh.info("refresh succeeded");
  // UINT64_MAX does not fit a signed 64-bit integer, so a field stored as one would not compare
  // equal below.
  emit("other", Level::debug, "probe", [] { return Fields{{"max", UINT64_MAX}, {"empty", ""}}; });
  emit("other", Level::error, "");

  struct Case {
    const char* target;
    Level level;
    const char* message;
    Fields fields;
  };
  const std::vector<Case> expected = {
      {"vesnar::sdk::refresh",
       Level::warning,
       "refresh failed",
       {{"source", source}, {"consecutive_failures", std::uint64_t{3}}, {"error", "boom"}}},
      {"vesnar::sdk::refresh", Level::info, "refresh succeeded", {}},
      {"other", Level::debug, "probe", {{"max", UINT64_MAX}, {"empty", ""}}},
      {"other", Level::error, "", {}},
  };
  // Must stop the test on a mismatch: the loop indexes the captured records by the expected count.
  ASSERT_EQ(capture.records.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& got = capture.records[i];
    EXPECT_EQ(got.target, expected[i].target);
    EXPECT_EQ(got.level, expected[i].level);
    EXPECT_EQ(got.message, expected[i].message);
    EXPECT_EQ(got.fields, expected[i].fields);
  }
  // A text field and an unsigned field with equal spelling stay apart.
  EXPECT_NE(Field("n", "3"), Field("n", std::uint64_t{3}));
}

TEST(Log, LevelNames) {
  const std::vector<std::pair<Level, std::string_view>> cases = {
      {Level::error, "error"}, {Level::warning, "warning"}, {Level::info, "info"}, {Level::debug, "debug"}};
  for (const auto& [level, name] : cases) EXPECT_EQ(level_name(level), name);
}

TEST(Log, SinksAreCalledOnTheEmittingThread) {
  Capture capture;
  auto handle = capture.install();
  std::thread::id emitter;
  std::thread t([&] {
    emitter = std::this_thread::get_id();
    emit("t", Level::info, "from a thread");
  });
  // The join also orders the writes to emitter and to the capture before the reads below, which
  // take no lock.
  t.join();
  ASSERT_EQ(capture.threads.size(), 1u);
  EXPECT_EQ(capture.threads[0], emitter);
}

TEST(Log, HandlesAddAndRemoveSinks) {
  Capture first;
  Capture second;
  auto h1 = first.install();
  {
    // Lives only for this block; its destructor removes the second sink, so the next record
    // reaches the first alone.
    auto h2 = second.install();
    emit("t", Level::info, "both");
  }
  emit("t", Level::info, "first only");
  // The move hands over the registration without a gap: h1 no longer owns the sink, and "after
  // move" must still arrive.
  SinkHandle moved = std::move(h1);
  EXPECT_TRUE(h1.empty());
  emit("t", Level::info, "after move");
  moved.reset();
  EXPECT_FALSE(enabled());
  emit("t", Level::info, "nobody");

  auto messages = [](const Capture& c) {
    std::vector<std::string> out;
    for (const auto& r : c.records) out.push_back(r.message);
    return out;
  };
  EXPECT_EQ(messages(first), (std::vector<std::string>{"both", "first only", "after move"}));
  EXPECT_EQ(messages(second), (std::vector<std::string>{"both"}));

  // Move-assigning over a live handle removes the sink it held.
  Capture third;
  auto h3 = third.install();
  h3 = SinkHandle();
  EXPECT_FALSE(enabled());

  // An empty function is not installed, so its handle is empty and enabled() stays false.
  EXPECT_TRUE(add_sink(Sink()).empty());
  EXPECT_FALSE(enabled());
}

TEST(Log, RecordsEmittedInsideASinkAreDropped) {
  int calls = 0;
  int nested_built = 0;
  // If nested records were delivered, each call would cause two more without end. The second
  // nested emit checks that the field builder is skipped as well.
  auto handle = add_sink([&](const Record&) {
    ++calls;
    emit("t", Level::info, "nested");
    emit("t", Level::info, "nested", [&] {
      ++nested_built;
      return Fields{};
    });
  });
  emit("t", Level::info, "outer");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(nested_built, 0);
}

TEST(Log, ThrowingSinkDoesNotStopOthers) {
  Capture capture;
  // The exception must neither escape emit(), which would fail the test, nor keep the record from
  // the capture.
  auto bad = add_sink([](const Record&) { throw std::runtime_error("sink failed"); });
  auto good = capture.install();
  emit("t", Level::info, "m");
  EXPECT_EQ(capture.records.size(), 1u);
}

// A sink whose state dies right after its handle: once reset() returns, no
// emitter may still be inside it (ASan reports the use after free if one is).
TEST(Log, RemovedSinkIsNeverCalledAgainUnderConcurrentEmitters) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> emitters;
  for (int i = 0; i < 4; ++i) {
    emitters.emplace_back([&] {
      while (!stop.load()) {
        emit("t", Level::debug, "spin", [] { return Fields{{"n", std::uint64_t{1}}}; });
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    // The sink holds only a raw pointer to the counter, so a late call touches freed memory. It
    // shares ownership of the alive flag, so that flag can still be read then.
    auto state = std::make_unique<std::atomic<int>>(0);
    auto alive = std::make_shared<std::atomic<bool>>(true);
    std::atomic<bool> late_call{false};
    SinkHandle handle = add_sink([counter = state.get(), alive, &late_call](const Record&) {
      if (!alive->load()) late_call.store(true);
      counter->fetch_add(1);
    });
    // Gives the emitters a chance to be inside the sink when it is removed.
    std::this_thread::yield();
    // The order matters: clearing the flag before reset() returns would report calls that are
    // still allowed, and freeing the counter earlier would pull it from under them.
    handle.reset();
    alive->store(false);
    state.reset();
    EXPECT_FALSE(late_call.load());
  }
  // The emitters loop until they see this, so it has to come before the joins.
  stop.store(true);
  for (auto& t : emitters) t.join();
  EXPECT_FALSE(enabled());
}

}  // namespace
}  // namespace vesnar::platform::log
