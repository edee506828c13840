// The module's JSON records of refreshing packages, built from engine
// records made here: every key always present with null for what is absent,
// durations floored to whole milliseconds, times before the epoch as null,
// and the snapshot without a current fingerprint.
#include "record_json.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vesnar::python {
namespace {

using namespace std::chrono_literals;
using platform::json::Value;
using sdk::SystemTime;
using sdk::refresh::RefreshEvent;
using sdk::refresh::RefreshEventType;
using sdk::refresh::RefreshOutcome;
using source::types::SourceFingerprint;

const SystemTime kAt = SystemTime(std::chrono::seconds(1'700'000'000));

sdk::PackageIdentity identity(std::optional<SourceFingerprint> fingerprint, SystemTime loaded_at = kAt) {
  sdk::PackageIdentity out;
  out.source = "/srv/pkg";
  if (fingerprint) out.release_id = sdk::release_id_from_fingerprint(*fingerprint);
  out.fingerprint = std::move(fingerprint);
  out.loaded_at = loaded_at;
  return out;
}

RefreshEvent event_lasting(std::chrono::nanoseconds duration, SystemTime attempted = kAt) {
  return RefreshEvent::create(RefreshEventType::unchanged, "/srv/pkg", std::nullopt, identity(std::nullopt),
                              attempted, attempted + duration, RefreshOutcome::unchanged, 0, std::nullopt);
}

std::vector<std::string> keys_of(const Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(RefreshEventRecord, DurationIsFlooredToWholeMilliseconds) {
  struct Case {
    std::chrono::nanoseconds duration;
    std::uint64_t millis;
  };
  const Case cases[] = {
      {0ns, 0},
      {999'999ns, 0},
      {1'999'900ns, 1},  // 1.9999 ms
      {2ms, 2},
      {std::chrono::hours(24 * 365), 31'536'000'000},
  };
  for (const Case& c : cases) {
    const Value record = refresh_event_to_json(event_lasting(c.duration));
    ASSERT_TRUE(record["duration_ms"].is_number_unsigned()) << c.duration.count();
    EXPECT_EQ(record["duration_ms"].get<std::uint64_t>(), c.millis) << c.duration.count();
  }
  // An end before the start (the clock was set back) lasts nothing.
  RefreshEvent backwards = RefreshEvent::create(RefreshEventType::failed, "/srv/pkg", std::nullopt, std::nullopt, kAt,
                                                kAt - 5ms, std::nullopt, 1, "boom");
  EXPECT_EQ(refresh_event_to_json(backwards)["duration_ms"], 0u);
}

TEST(RefreshEventRecord, EveryKeyIsPresentWithNullForWhatIsAbsent) {
  RefreshEvent failed = RefreshEvent::create(RefreshEventType::failed, "git+https://bot:tok@git.example/pkg#main",
                                             std::nullopt, std::nullopt, kAt, kAt + 1500ms, std::nullopt, 3,
                                             "package lint failed with 1 diagnostic(s)");
  const Value record = refresh_event_to_json(failed);
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"attempted_at", "completed_at", "consecutive_failures", "current", "duration_ms",
                                      "error", "event_id", "event_type", "outcome", "previous", "schema_version",
                                      "sdk", "source"}));
  EXPECT_EQ(record["attempted_at"], 1'700'000'000.0);
  EXPECT_EQ(record["completed_at"], 1'700'000'001.5);
  EXPECT_EQ(record["consecutive_failures"], 3u);
  EXPECT_TRUE(record["current"].is_null());
  EXPECT_EQ(record["duration_ms"], 1500u);
  EXPECT_EQ(record["error"], "package lint failed with 1 diagnostic(s)");
  EXPECT_EQ(record["event_id"], failed.event_id_text());
  EXPECT_EQ(record["event_type"], "failed");
  EXPECT_TRUE(record["outcome"].is_null());
  EXPECT_TRUE(record["previous"].is_null());
  EXPECT_EQ(record["schema_version"], 1);
  EXPECT_EQ(record["sdk"], (Value{{"language", "c++"}, {"name", "vesnar"}, {"version", "0.1.0-alpha.8"}}));
  EXPECT_EQ(record["source"], "git+https://<redacted>@git.example/pkg#main");

  const std::string id = record["event_id"].get<std::string>();
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_NE(std::string("0123456789abcdef").find(id[i]), std::string::npos) << id;
    }
  }
}

TEST(RefreshEventRecord, RefreshedEventCarriesBothIdentitiesAndItsOutcome) {
  const auto before = SourceFingerprint::git_commit("1111111111111111111111111111111111111111");
  const auto after = SourceFingerprint::git_commit("2222222222222222222222222222222222222222");
  RefreshEvent refreshed = RefreshEvent::create(RefreshEventType::refreshed, "/srv/pkg", identity(before),
                                                identity(after, kAt + 2s), kAt, kAt + 2s, RefreshOutcome::refreshed, 0,
                                                std::nullopt);
  const Value record = refresh_event_to_json(refreshed);
  EXPECT_EQ(record["outcome"], "refreshed");
  EXPECT_EQ(record["previous"]["release_id"], "git:1111111111111111111111111111111111111111");
  EXPECT_EQ(record["current"]["release_id"], "git:2222222222222222222222222222222222222222");
  EXPECT_EQ(record["current"]["fingerprint"],
            (Value{{"kind", "git_commit"}, {"value", "2222222222222222222222222222222222222222"}}));
  EXPECT_EQ(record["current"]["loaded_at"], 1'700'000'002.0);
  EXPECT_TRUE(record["error"].is_null());
}

TEST(RefreshRecords, TimesBeforeTheEpochAreNull) {
  const SystemTime before_epoch = SystemTime(-1500ms);
  const Value event = refresh_event_to_json(event_lasting(1ms, before_epoch));
  EXPECT_TRUE(event["attempted_at"].is_null());
  EXPECT_TRUE(event["completed_at"].is_null());  // still 0.5 s before the epoch
  EXPECT_EQ(event["duration_ms"], 1u);

  const Value after_epoch = refresh_event_to_json(event_lasting(2s, before_epoch));
  EXPECT_TRUE(after_epoch["attempted_at"].is_null());
  EXPECT_EQ(after_epoch["completed_at"], 0.5);

  sdk::refresh::RefreshStatus status;
  status.last_attempt = before_epoch;
  status.last_success = SystemTime(0s);
  const Value status_record = refresh_status_to_json(status);
  EXPECT_TRUE(status_record["last_attempt"].is_null());
  EXPECT_EQ(status_record["last_success"], 0.0);

  EXPECT_TRUE(package_identity_to_json(identity(std::nullopt, before_epoch))["loaded_at"].is_null());
}

TEST(RefreshStatusRecord, EveryKeyIsPresent) {
  sdk::refresh::RefreshStatus fresh;
  EXPECT_EQ(refresh_status_to_json(fresh),
            (Value{{"consecutive_failures", 0u},
                   {"current_fingerprint", nullptr},
                   {"immutable", false},
                   {"last_attempt", nullptr},
                   {"last_error", nullptr},
                   {"last_success", nullptr},
                   {"refreshing", false},
                   {"serving_fallback", false}}));

  sdk::refresh::RefreshStatus failing;
  failing.current_fingerprint = SourceFingerprint::content_hash("sha256:ab12");
  failing.last_attempt = kAt + 250ms;
  failing.last_success = kAt;
  failing.consecutive_failures = UINT64_MAX;
  failing.last_error = "package lint failed with 1 diagnostic(s)";
  failing.refreshing = true;
  failing.immutable = true;
  failing.serving_fallback = true;
  EXPECT_EQ(refresh_status_to_json(failing),
            (Value{{"consecutive_failures", UINT64_MAX},
                   {"current_fingerprint", {{"kind", "content_hash"}, {"value", "sha256:ab12"}}},
                   {"immutable", true},
                   {"last_attempt", 1'700'000'000.25},
                   {"last_error", "package lint failed with 1 diagnostic(s)"},
                   {"last_success", 1'700'000'000.0},
                   {"refreshing", true},
                   {"serving_fallback", true}}));
}

TEST(RefreshSnapshotRecord, HasNoCurrentFingerprintAndSummarisesTheLastEvent) {
  const auto fingerprint = SourceFingerprint::git_commit("3333333333333333333333333333333333333333");
  sdk::refresh::RefreshStatus status;
  status.current_fingerprint = fingerprint;
  status.last_success = kAt;
  sdk::refresh::RefreshSnapshot without_event = sdk::refresh::RefreshSnapshot::of(identity(fingerprint), status, {});
  const Value record = refresh_snapshot_to_json(without_event);
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"consecutive_failures", "identity", "immutable", "last_attempt", "last_error",
                                      "last_event", "last_success", "refreshing", "serving_fallback"}));
  EXPECT_TRUE(record["last_event"].is_null());
  EXPECT_EQ(record["identity"]["fingerprint"]["value"], "3333333333333333333333333333333333333333");
  EXPECT_EQ(record["identity"]["layers"], Value::array());

  // A summary of an event whose identity has no release id.
  const RefreshEvent loaded = RefreshEvent::create(RefreshEventType::loaded, "/srv/pkg", std::nullopt,
                                                   identity(std::nullopt), kAt - 1s, kAt, std::nullopt, 0, std::nullopt);
  const auto summary = sdk::refresh::RefreshEventSummary::of(loaded);
  const Value with_event =
      refresh_snapshot_to_json(sdk::refresh::RefreshSnapshot::of(identity(std::nullopt), status, summary));
  EXPECT_EQ(with_event["last_event"], (Value{{"completed_at", 1'700'000'000.0},
                                             {"event_id", loaded.event_id_text()},
                                             {"event_type", "loaded"},
                                             {"release_id", nullptr}}));
  EXPECT_TRUE(with_event["identity"]["fingerprint"].is_null());
  EXPECT_TRUE(with_event["identity"]["release_id"].is_null());
}

}  // namespace
}  // namespace vesnar::python
