// Trace channel and trace events: nothing built or kept without a
// subscriber, lag reported as a dropped count, closing with the last holder,
// and the event and stream-item JSON.
#include "sdk/trace.h"

#include <future>
#include <set>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "platform/runtime/runtime.h"
#include "support/patience.h"

namespace vesnar::sdk {
namespace {

using namespace std::chrono_literals;
using Received = std::optional<TraceStreamItem>;

TraceEvent event_for(const std::string& target) {
  model::VariableResolutionTrace trace;
  trace.resolution.id = target;
  trace.resolution.value = vesnar::model::JsonValue(1);
  trace.default_value = 0;
  PackageIdentity identity;
  identity.source = "/srv/pkg";
  return TraceEvent::create(target, JsonValue::object(), TraceDetail{std::move(trace)}, TraceProvenance{true, {}},
                            identity, SystemTime{} + 5s);
}

Received recv_now(TraceSubscription& subscription) {
  auto promise = std::make_shared<std::promise<platform::runtime::Outcome<Received>>>();
  auto future = promise->get_future();
  platform::runtime::spawn([&subscription]() -> asio::awaitable<Received> { co_return co_await subscription.recv(); },
                           [promise](platform::runtime::Outcome<Received> o) { promise->set_value(std::move(o)); });
  if (future.wait_for(test_support::kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "recv did not finish";
    std::abort();
  }
  auto outcome = future.get();
  EXPECT_TRUE(outcome.has_value());
  return outcome ? std::move(*outcome) : std::nullopt;
}

std::string target_of(const Received& item) {
  if (!item) return "<closed>";
  if (const auto* trace = std::get_if<TraceStreamItem::Trace>(&item->kind)) return trace->event->target_id;
  return "dropped " + std::to_string(std::get<TraceStreamItem::Dropped>(item->kind).count);
}

TEST(TraceChannel, EmitWithoutSubscriberIsDiscarded) {
  auto channel = TraceChannel::create(TraceChannel::kDefaultCapacity);
  EXPECT_EQ(channel->receiver_count(), 0u);
  channel->emit(event_for("early"));
  auto subscription = channel->subscribe();
  EXPECT_EQ(channel->receiver_count(), 1u);
  channel->emit(event_for("late"));
  channel.reset();
  EXPECT_EQ(target_of(recv_now(subscription)), "late");
  EXPECT_EQ(target_of(recv_now(subscription)), "<closed>");
  EXPECT_EQ(target_of(recv_now(subscription)), "<closed>");
}

// 300 unread through 256 slots: 44 dropped, then the 256 retained in order.
TEST(TraceChannel, LaggingSubscriberGetsDroppedCountThenOldestRetained) {
  auto channel = TraceChannel::create(256);
  auto subscription = channel->subscribe();
  for (int i = 0; i < 300; ++i) channel->emit(event_for("v" + std::to_string(i)));
  EXPECT_EQ(target_of(recv_now(subscription)), "dropped 44");
  for (int i = 44; i < 300; ++i) ASSERT_EQ(target_of(recv_now(subscription)), "v" + std::to_string(i));
}

TEST(TraceChannel, CapacityZeroKeepsOne) {
  auto channel = TraceChannel::create(0);
  auto subscription = channel->subscribe();
  channel->emit(event_for("a"));
  channel->emit(event_for("b"));
  EXPECT_EQ(target_of(recv_now(subscription)), "dropped 1");
  EXPECT_EQ(target_of(recv_now(subscription)), "b");
}

TEST(TraceChannel, EverySubscriberGetsEachEventOnceShared) {
  auto channel = TraceChannel::create(8);
  auto a = channel->subscribe();
  auto b = channel->subscribe();
  channel->emit(event_for("x"));
  channel->emit(event_for("y"));
  auto ax = recv_now(a);
  auto bx = recv_now(b);
  ASSERT_TRUE(ax && bx);
  EXPECT_EQ(std::get<TraceStreamItem::Trace>(ax->kind).event.get(), std::get<TraceStreamItem::Trace>(bx->kind).event.get());
  EXPECT_EQ(target_of(recv_now(a)), "y");
  EXPECT_EQ(target_of(recv_now(b)), "y");
  {
    auto dropped = std::move(a);
  }
  EXPECT_EQ(channel->receiver_count(), 1u);
}

// A subscription does not keep the channel (or its package) alive: waiting
// subscribers are released when the last holder goes.
TEST(TraceChannel, WaitingSubscriberEndsWhenChannelGoes) {
  auto channel = TraceChannel::create(4);
  auto subscription = channel->subscribe();
  auto promise = std::make_shared<std::promise<platform::runtime::Outcome<Received>>>();
  auto future = promise->get_future();
  platform::runtime::spawn([&subscription]() -> asio::awaitable<Received> { co_return co_await subscription.recv(); },
                           [promise](platform::runtime::Outcome<Received> o) { promise->set_value(std::move(o)); });
  EXPECT_EQ(future.wait_for(30ms), std::future_status::timeout);
  std::weak_ptr<TraceChannel> weak = channel;
  channel.reset();
  EXPECT_TRUE(weak.expired());
  ASSERT_EQ(future.wait_for(test_support::kPatience), std::future_status::ready);
  auto outcome = future.get();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());
}

TEST(TraceEvent, JsonMembersInByteOrder) {
  model::VariableResolutionTrace trace;
  trace.resolution.id = "checkout/theme";
  trace.resolution.value = vesnar::model::JsonValue("dark");
  trace.default_value = "light";
  PackageIdentity identity;
  identity.source = "https://<redacted>@h/p.tgz";
  identity.loaded_at = SystemTime{} + 1s;
  JsonValue context = {{"user", {{"tier", "gold"}}}};
  TraceEvent event = TraceEvent::create("checkout/theme", context, TraceDetail{trace}, TraceProvenance{false, {0, 2}},
                                        identity, SystemTime{} + 1'700'000'000s + 500ms);
  const JsonValue json = event.to_json();

  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "context", "detail", "eventId", "identity", "provenance",
                                            "schemaVersion", "sdk", "targetId", "targetKind"}));
  EXPECT_DOUBLE_EQ(json["at"].get<double>(), 1'700'000'000.5);
  EXPECT_EQ(json["context"], context);
  EXPECT_EQ(json["detail"], model::to_json(trace));
  EXPECT_EQ(json["identity"], identity.to_json());
  EXPECT_EQ(json["provenance"].dump(), R"({"appRequested":false,"policies":[0,2]})");
  EXPECT_EQ(json["schemaVersion"].dump(), "1");
  EXPECT_EQ(json["sdk"], SdkIdentity{}.to_json());
  EXPECT_EQ(json["targetId"], "checkout/theme");
  EXPECT_EQ(json["targetKind"], "variable");
  EXPECT_TRUE(RE2::FullMatch(json["eventId"].get<std::string>(),
                             "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << json["eventId"];
}

TEST(TraceEvent, EventIdsAreFresh) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.insert(event_for("v").event_id_text());
  EXPECT_EQ(ids.size(), 100u);
}

TEST(TraceStreamItem, JsonForms) {
  auto event = std::make_shared<const TraceEvent>(event_for("v"));
  const TraceStreamItem trace{TraceStreamItem::Trace{event}};
  const TraceStreamItem dropped{TraceStreamItem::Dropped{44}};
  EXPECT_EQ(dropped.to_json().dump(), R"({"count":44,"kind":"dropped"})");
  const JsonValue t = trace.to_json();
  EXPECT_EQ(t["kind"], "trace");
  EXPECT_EQ(t["trace"], event->to_json());
  EXPECT_EQ(t.size(), 2u);
}

}  // namespace
}  // namespace vesnar::sdk
