// sdk::trace: trace events, their JSON, and the channel's receiving side.
#include "sdk/trace.h"

#include "sdk/uuid.h"

namespace vesnar::sdk {

// Builds trace events, hands them to subscribers and turns them into JSON. TraceChannel::emit
// wraps an event in one shared constant object and sends it; TraceSubscription::recv turns what
// arrives into a TraceStreamItem, which holds either that same event or a count of lost ones. JSON
// is made only when to_json is called on an item or an event.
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

std::string TraceEvent::event_id_text() const { return uuid_text(event_id); }

JsonValue TraceEvent::to_json() const {
  JsonValue provenance_json = JsonValue::object();
  provenance_json["appRequested"] = provenance.app_requested;
  JsonValue policies = JsonValue::array();
  // Policies {0, 2} become [0, 2]; with none the key still holds an empty array.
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
    // The variant has two alternatives, so what is not a Trace is a Dropped and std::get finds it.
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
    // Only the pointer is moved; the event itself stays shared with the other subscribers.
    co_return TraceStreamItem{TraceStreamItem::Trace{std::move(*event)}};
  }
  // Alternative 1 reports a loss: 5 missed traces give one Dropped item with count 5, not five
  // items.
  co_return TraceStreamItem{TraceStreamItem::Dropped{std::get<1>(*item).count}};
}

}  // namespace vesnar::sdk
