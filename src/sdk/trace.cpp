// sdk::trace: trace events, their JSON, and the channel's receiving side.
#include "sdk/trace.h"

#include <openssl/rand.h>

#include <random>

namespace vesnar::sdk {

namespace {

std::array<std::uint8_t, 16> random_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The system's generator failed (practically never): fall back to the
    // standard library's so an event id is still unique in practice.
    static thread_local std::mt19937_64 fallback{std::random_device{}()};
    for (auto& b : bytes) b = static_cast<std::uint8_t>(fallback());
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return bytes;
}

}  // namespace

TraceEvent TraceEvent::create(std::string target_id, JsonValue context, TraceDetail detail,
                              TraceProvenance provenance, PackageIdentity identity, SystemTime at) {
  TraceEvent event;
  event.event_id = random_uuid_v4();
  event.target_id = std::move(target_id);
  event.context = std::move(context);
  event.detail = std::move(detail);
  event.provenance = std::move(provenance);
  event.identity = std::move(identity);
  event.at = at;
  return event;
}

std::string TraceEvent::event_id_text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < event_id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[event_id[i] >> 4];
    out += kHex[event_id[i] & 0x0F];
  }
  return out;
}

JsonValue TraceEvent::to_json() const {
  JsonValue provenance_json = JsonValue::object();
  provenance_json["appRequested"] = provenance.app_requested;
  JsonValue policies = JsonValue::array();
  for (std::uint64_t index : provenance.policies) policies.push_back(index);
  provenance_json["policies"] = std::move(policies);

  JsonValue out = JsonValue::object();
  out["at"] = system_time_to_unix_seconds(at);
  out["context"] = context;
  out["detail"] = model::to_json(detail.trace);
  out["eventId"] = event_id_text();
  out["identity"] = identity.to_json();
  out["provenance"] = std::move(provenance_json);
  out["schemaVersion"] = 1;
  out["sdk"] = sdk.to_json();
  out["targetId"] = target_id;
  out["targetKind"] = "variable";
  return out;
}

JsonValue TraceStreamItem::to_json() const {
  JsonValue out = JsonValue::object();
  if (const auto* trace = std::get_if<Trace>(&kind)) {
    out["kind"] = "trace";
    out["trace"] = trace->event->to_json();
  } else {
    out["count"] = std::get<Dropped>(kind).count;
    out["kind"] = "dropped";
  }
  return out;
}

void TraceChannel::emit(TraceEvent event) const {
  // Checked first so that nothing is allocated when nobody listens.
  if (sender_.receiver_count() == 0) return;
  sender_.send(std::make_shared<const TraceEvent>(std::move(event)));
}

asio::awaitable<std::optional<TraceStreamItem>> TraceSubscription::recv() {
  auto pending = receiver_.recv();
  auto item = co_await std::move(pending);
  if (!item) co_return std::nullopt;
  if (auto* event = std::get_if<0>(&*item)) {
    co_return TraceStreamItem{TraceStreamItem::Trace{std::move(*event)}};
  }
  co_return TraceStreamItem{TraceStreamItem::Dropped{std::get<1>(*item).count}};
}

}  // namespace vesnar::sdk
