// source::governance: reading contracts, the grant rule, policies, the
// ceiling check, and the "*" matcher they all use.
#include "source/governance.h"

#include <algorithm>
#include <system_error>

#include "lint/source/source.h"
#include "platform/text/utf8.h"
#include "platform/toml/parser.h"

namespace vesnar::source::governance {

namespace toml = platform::toml;

namespace {

using platform::text::escaped_for_message;

// Ends in ": " because each message that uses it puts the place of the offending grant straight
// after it, with no separator of its own.
constexpr std::string_view kCeiling = "governance grant exceeds the inherited ceiling: ";

bool contains(const std::vector<Operation>& list, Operation operation) {
  return std::find(list.begin(), list.end(), operation) != list.end();
}

// An empty list matches nothing. In refused() that makes a present but empty allowlist refuse
// every text, while an empty denylist refuses none.
bool any_matches(const std::vector<std::string>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return glob_match(pattern, text); });
}

// A present denylist that matches, or a present allowlist that does not.
bool refused(const std::optional<std::vector<std::string>>& allowed,
             const std::optional<std::vector<std::string>>& denied, std::string_view text) {
  // The denylist is asked first, so a text on both lists is refused: with allowed ["na*"] and
  // denied ["nat"], "nab" passes, "nat" fails here and "x" fails on the next line.
  if (denied && any_matches(*denied, text)) return true;
  return allowed && !any_matches(*allowed, text);
}

// Anything but Update selects the delete policy, so callers must keep Add out: check() returns
// before asking, and check_ceiling() passes only the other two. The reference points into the
// gate, which lets check() keep a pointer to the policy.
const std::optional<Policy>& policy_of(const Gate& gate, Operation operation) {
  return operation == Operation::Update ? gate.update_policy : gate.delete_policy;
}

Gate parse_gate(const toml::Value& value) {
  Gate gate;
  // For operations an absent key and an empty array mean the same, nothing listed, unlike the
  // pattern lists of a policy.
  gate.allowed_operations = operations(value.find("allowed_operations"));
  gate.denied_operations = operations(value.find("denied_operations"));
  // The key alone makes the policy present, whatever it holds.
  if (const toml::Value* policy = value.find("update_policy")) gate.update_policy = parse_policy(*policy);
  if (const toml::Value* policy = value.find("delete_policy")) gate.delete_policy = parse_policy(*policy);
  return gate;
}

// Whether one overlay allowlist pattern claims more than the base's lists
// of the same kind grant. A plain name is judged by the base's patterns; a
// wildcard can't be compared pattern against pattern, so it passes only when
// the base grants that very wildcard and denies nothing of the kind.
bool exceeds(std::string_view pattern, const std::optional<std::vector<std::string>>& base_allowed,
             const std::optional<std::vector<std::string>>& base_denied) {
  if (pattern.find('*') == std::string_view::npos) return refused(base_allowed, base_denied, pattern);
  // The wildcard is compared as plain text: a base that allows ["*"] does not cover an overlay's
  // "na*", though it would match every name "na*" does. Without a base allowlist only the denylist
  // below decides.
  if (base_allowed && std::find(base_allowed->begin(), base_allowed->end(), pattern) == base_allowed->end()) {
    return true;
  }
  // One denied pattern is enough to refuse a wildcard, even when the two could never meet, as with
  // "x" denied and "na*" claimed.
  return base_denied && !base_denied->empty();
}

error::Result<void> check_allowlist(const GateKey& key, Operation operation, std::string_view kind,
                                    const std::optional<std::vector<std::string>>& overlay_allowed,
                                    const std::optional<std::vector<std::string>>& base_allowed,
                                    const std::optional<std::vector<std::string>>& base_denied) {
  if (!overlay_allowed) return {};
  for (const std::string& pattern : *overlay_allowed) {
    if (exceeds(pattern, base_allowed, base_denied)) {
      return error::failf("{}{}.{} {} {} allowlist includes {}, which the base does not grant", kCeiling,
                          escaped_for_message(key.section), escaped_for_message(key.name), operation_name(operation),
                          kind, escaped_for_message(pattern));
    }
  }
  return {};
}

// Knuth-Morris-Pratt search for `needle` (non-empty) in `text` from `from`:
// the index of the leftmost occurrence, or npos. Linear in the text scanned
// plus the needle, whatever the input (std::string_view::find is not).
std::size_t find_linear(std::string_view text, std::size_t from, std::string_view needle,
                        std::vector<std::size_t>& border) {
  // border[i] becomes the length of the longest proper prefix of the needle that also ends at i:
  // "abab" gives 0, 0, 1, 2. The vector belongs to the caller so that its storage is reused from
  // piece to piece.
  border.assign(needle.size(), 0);
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = border[k - 1];
    if (needle[i] == needle[k]) ++k;
    border[i] = k;
  }
  // k counts the needle bytes matched so far. On a mismatch only k falls back, through the
  // borders, and i never does; k can drop no more often than it rose, which keeps the scan linear.
  for (std::size_t i = from, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != needle[k]) k = border[k - 1];
    if (text[i] == needle[k]) ++k;
    // i is the last byte of the match, so "abab" in "xabab" completes at i = 4 and gives 4 + 1 - 4
    // = 1. Returning at once also keeps needle[k] from being read past its end.
    if (k == needle.size()) return i + 1 - needle.size();
  }
  return std::string_view::npos;
}

}  // namespace

std::string_view operation_name(Operation operation) noexcept {
  switch (operation) {
    case Operation::Add:
      return "add";
    case Operation::Update:
      return "update";
    case Operation::Delete:
      return "delete";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so a
  // compiler can warn when a new operation is not handled.
  return "add";
}

const Gate* GovernanceContract::gate(std::string_view section, std::string_view name) const {
  // The View carries the two texts as they are, so no GateKey has to be built for the lookup. The
  // pointer returned is into the map and lasts only as long as that entry.
  const auto found = gates.find(GateKeyLess::View{section, name});
  return found == gates.end() ? nullptr : &found->second;
}

bool GovernanceContract::grants(std::string_view section, std::string_view name, Operation operation) const {
  const Gate* own = gate(section, name);
  // A gate does not hide the defaults here: with update allowed in the defaults, a gate listing no
  // operations still grants it, and one listing it as denied takes it away.
  const bool allowed = (own && contains(own->allowed_operations, operation)) ||
                       (defaults && contains(defaults->allowed_operations, operation));
  const bool denied = (own && contains(own->denied_operations, operation)) ||
                      (defaults && contains(defaults->denied_operations, operation));
  return allowed && !denied;
}

error::Result<void> GovernanceContract::check(std::string_view section, std::string_view name, Operation operation,
                                              std::optional<std::string_view> entry,
                                              std::span<const std::string> fields) const {
  const std::string_view op = operation_name(operation);
  if (!grants(section, name, operation)) {
    return error::failf("governance denies {} on {}.{}: the base grants no such operation", op,
                        escaped_for_message(section), escaped_for_message(name));
  }
  // Policies bound only updates and deletions; leaving here also keeps Add from reaching
  // policy_of(), which would answer with the delete policy.
  if (operation == Operation::Add) return {};

  // The gate's policy replaces the defaults' whole; they are never merged.
  const Policy* policy = nullptr;
  // Presence alone decides: a gate policy with all four lists absent restricts nothing, yet still
  // keeps the defaults' policy from applying.
  if (const Gate* own = gate(section, name); own && policy_of(*own, operation)) {
    policy = &*policy_of(*own, operation);
  } else if (defaults && policy_of(*defaults, operation)) {
    policy = &*policy_of(*defaults, operation);
  }
  if (!policy) return {};

  // Without an entry the entry lists are not consulted at all, not even an empty allowlist.
  if (entry && refused(policy->allowed_entries, policy->denied_entries, *entry)) {
    return error::failf("governance denies {} of entry {} on {}.{}", op, escaped_for_message(*entry),
                        escaped_for_message(section), escaped_for_message(name));
  }
  for (const std::string& field : fields) {
    if (refused(policy->allowed_fields, policy->denied_fields, field)) {
      return error::failf("governance denies {} of field {} on {}.{}", op, escaped_for_message(field),
                          escaped_for_message(section), escaped_for_message(name));
    }
  }
  return {};
}

error::Result<void> GovernanceContract::check_ceiling(const GovernanceContract& base,
                                                      const GovernanceContract& overlay,
                                                      const DeclaresFn& declares, bool compare_defaults) {
  if (compare_defaults && overlay.defaults) {
    for (Operation operation : overlay.defaults->allowed_operations) {
      // A default reaches every entity, so only the base's own defaults can cover it; a base gate
      // that allows the operation for one entity does not count.
      if (!base.defaults || !contains(base.defaults->allowed_operations, operation) ||
          contains(base.defaults->denied_operations, operation)) {
        return error::failf("{}[defaults] allows {} but the base does not grant it as a default", kCeiling,
                            operation_name(operation));
      }
    }
  }

  for (const auto& [key, gate] : overlay.gates) {
    if (!declares(key.section, key.name)) continue;
    // The allowed list is judged by itself: an operation the overlay gate both allows and denies
    // still fails if the base does not grant it. The overlay's denials are not compared, since
    // they only narrow.
    for (Operation operation : gate.allowed_operations) {
      // grants() takes in the base's defaults, so an overlay gate may allow an operation that the
      // base grants by default alone.
      if (!base.grants(key.section, key.name, operation)) {
        return error::failf("{}{}.{} allows {} but the base does not grant it", kCeiling,
                            escaped_for_message(key.section), escaped_for_message(key.name),
                            operation_name(operation));
      }
    }
    // Only the base's own gate policy bounds the overlay's; its defaults
    // policy plays no part here.
    const Gate* base_gate = base.gate(key.section, key.name);
    if (!base_gate) continue;
    for (Operation operation : {Operation::Update, Operation::Delete}) {
      const std::optional<Policy>& mine = policy_of(gate, operation);
      const std::optional<Policy>& theirs = policy_of(*base_gate, operation);
      if (!mine || !theirs) continue;
      if (auto r = check_allowlist(key, operation, "entries", mine->allowed_entries, theirs->allowed_entries,
                                   theirs->denied_entries);
          !r) {
        return r;
      }
      if (auto r = check_allowlist(key, operation, "fields", mine->allowed_fields, theirs->allowed_fields,
                                   theirs->denied_fields);
          !r) {
        return r;
      }
    }
  }
  return {};
}

GovernanceContract read_governance_contract(const std::filesystem::path& package_root) {
  const std::filesystem::path path = package_root / kGovernanceFile;
  // Only a regular file is opened: a FIFO or a device there would block or
  // never end, and any of them is as good as no contract.
  std::error_code ec;
  // The error_code overload reports a missing file or a failed lookup without throwing, and both
  // end in the empty contract.
  if (!std::filesystem::is_regular_file(path, ec) || ec) return {};
  const lint::source::FileRead read = lint::source::read_text_file(path);
  if (read.error) return {};
  const auto document = toml::parse(read.text);
  if (!document) return {};
  return parse_contract(*document);
}

GovernanceContract parse_contract(const toml::Value& document) {
  GovernanceContract contract;
  const toml::Table* root = document.as_table();
  if (!root) return contract;
  for (const auto& [section, value] : *root) {
    const toml::Table* table = value.as_table();
    if (!table) continue;
    // This name is taken by the defaults gate, so no entity section can be called "defaults"; its
    // subtables are read as policies or ignored, never as gates.
    if (section == "defaults") {
      contract.defaults = parse_gate(value);
      continue;
    }
    for (const auto& [name, gate] : *table) {
      if (gate.is_table()) contract.gates.emplace(GateKey{section, name}, parse_gate(gate));
    }
  }
  return contract;
}

Policy parse_policy(const toml::Value& value) {
  Policy policy;
  // The caller still stores this result as a present policy, so "update_policy = 1" in a gate sets
  // aside the defaults' policy and restricts nothing itself.
  if (!value.is_table()) return policy;
  policy.allowed_entries = string_list(value.find("allowed_entries"));
  policy.denied_entries = string_list(value.find("denied_entries"));
  policy.allowed_fields = string_list(value.find("allowed_fields"));
  policy.denied_fields = string_list(value.find("denied_fields"));
  return policy;
}

std::vector<Operation> operations(const toml::Value* value) {
  std::vector<Operation> result;
  for (const std::string& text : string_list(value).value_or(std::vector<std::string>{})) {
    // The comparison is exact, so "Add" or "delete " has no effect in either list.
    if (text == "add") {
      result.push_back(Operation::Add);
    } else if (text == "update") {
      result.push_back(Operation::Update);
    } else if (text == "delete") {
      result.push_back(Operation::Delete);
    }
  }
  return result;
}

std::optional<std::vector<std::string>> string_list(const toml::Value* value) {
  const toml::Array* array = value ? value->as_array() : nullptr;
  if (!array) return std::nullopt;
  std::vector<std::string> result;
  for (const toml::Value& element : *array) {
    // Dropping an element does not make the list absent: [1] gives a present, empty list, which as
    // an allowlist allows nothing.
    if (const std::string* text = element.as_string()) result.push_back(*text);
  }
  return result;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  const std::size_t first_star = pattern.find('*');
  if (first_star == std::string_view::npos) return pattern == text;
  const std::size_t last_star = pattern.rfind('*');

  const std::string_view head = pattern.substr(0, first_star);
  if (!text.starts_with(head)) return false;
  // Every byte before position is already claimed by an earlier piece, and position never passes
  // the end of the text.
  std::size_t position = head.size();

  std::vector<std::size_t> border;
  // Each round takes the piece between two stars. With a single star, start is already past
  // last_star and no round runs; otherwise the find below always meets a star, at last_star at the
  // latest.
  for (std::size_t start = first_star + 1; start <= last_star;) {
    const std::size_t end = pattern.find('*', start);
    const std::string_view piece = pattern.substr(start, end - start);
    // Adjacent stars, as in "a**b", leave an empty piece, which claims nothing and which
    // find_linear() does not accept.
    if (!piece.empty()) {
      const std::size_t found = find_linear(text, position, piece, border);
      if (found == std::string_view::npos) return false;
      // Taking the leftmost occurrence leaves the most text for later pieces, so no other choice
      // need be tried. For "a*b*c" on "axbyc", "b" is found at 2 and position becomes 3, leaving
      // "yc" for the tail "c".
      position = found + piece.size();
    }
    start = end + 1;
  }

  // The last piece must fit after the middle ones: it may not reuse their bytes.
  const std::string_view tail = pattern.substr(last_star + 1);
  // For "ab*ba" on "aba" position is 2, so one byte is left for a tail of two and the match fails,
  // although the text does end with "ba".
  return text.size() - position >= tail.size() && text.ends_with(tail);
}

}  // namespace vesnar::source::governance
