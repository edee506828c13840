// toml-test runner for both TOML readers.
//
// Usage: conformance_toml [corpus-folder]   (default: ../shared/testdata/toml-test)
//
// Every .toml under valid/ must parse to the value its .json twin describes;
// every .toml under invalid/ must be refused. The plain reader is held to all
// of it. The spanned reader has no date-time kind, so a valid case whose
// expected value holds a date-time must be refused with the date-time error:
// such cases are counted apart, not as passes. The program prints each
// failure, then for each reader a line `N passed, N failed`, and exits
// non-zero when a case fails that the exclusion list below does not name.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/toml/toml.h"

namespace fs = std::filesystem;
namespace toml = vesnar::platform::toml;
using nlohmann::json;

namespace {

// Cases this library deliberately reads differently, each with its reason.
// Paths are relative to the corpus folder.
const std::map<std::string, std::string> kExcluded = {};

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char* date_time_type(toml::DateTimeKind kind) {
  switch (kind) {
    case toml::DateTimeKind::OffsetDateTime: return "datetime";
    case toml::DateTimeKind::LocalDateTime: return "datetime-local";
    case toml::DateTimeKind::LocalDate: return "date-local";
    case toml::DateTimeKind::LocalTime: return "time-local";
  }
  return "";
}

bool holds_date_time(const json& expected) {
  if (expected.is_object()) {
    if (expected.size() == 2 && expected.contains("type") && expected["type"].is_string()) {
      std::string type = expected["type"].get<std::string>();
      if (type == "datetime" || type == "datetime-local" || type == "date-local" || type == "time-local") return true;
    }
    for (const auto& [k, v] : expected.items()) {
      if (holds_date_time(v)) return true;
    }
  } else if (expected.is_array()) {
    for (const auto& v : expected) {
      if (holds_date_time(v)) return true;
    }
  }
  return false;
}

// Compares a parsed value with toml-test's description; on a mismatch sets
// `why` to the first difference found.
bool matches(const toml::Value& v, const json& e, const std::string& where, std::string& why) {
  auto mismatch = [&](const std::string& what) {
    why = fmt::format("{}: {} (expected {})", where.empty() ? "<root>" : where, what, e.dump());
    return false;
  };
  if (const toml::Table* table = v.as_table()) {
    if (!e.is_object()) return mismatch("got a table");
    if (e.size() != table->size()) return mismatch(fmt::format("table has {} keys", table->size()));
    for (const auto& [key, item] : *table) {
      auto it = e.find(key);
      if (it == e.end()) return mismatch(fmt::format("unexpected key {}", json(key).dump()));
      if (!matches(item, *it, where + "." + key, why)) return false;
    }
    return true;
  }
  if (const toml::Array* items = v.as_array()) {
    if (!e.is_array()) return mismatch("got an array");
    if (e.size() != items->size()) return mismatch(fmt::format("array has {} items", items->size()));
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (!matches((*items)[i], e[i], fmt::format("{}[{}]", where, i), why)) return false;
    }
    return true;
  }
  if (!e.is_object() || !e.contains("type") || !e.contains("value") || !e["value"].is_string()) {
    return mismatch("got a scalar");
  }
  const std::string type = e["type"].get<std::string>();
  const std::string text = e["value"].get<std::string>();
  if (const std::string* s = v.as_string()) {
    if (type != "string" || *s != text) return mismatch(fmt::format("got string {}", json(*s).dump()));
    return true;
  }
  if (const std::int64_t* i = v.as_integer()) {
    if (type != "integer" || std::to_string(*i) != text) return mismatch(fmt::format("got integer {}", *i));
    return true;
  }
  if (const double* d = v.as_float()) {
    if (type != "float") return mismatch("got a float");
    double want = 0;
    if (text == "nan" || text == "+nan" || text == "-nan") {
      if (!std::isnan(*d)) return mismatch(fmt::format("got float {}", *d));
      return true;
    }
    if (text == "inf" || text == "+inf") {
      want = INFINITY;
    } else if (text == "-inf") {
      want = -INFINITY;
    } else {
      want = std::strtod(text.c_str(), nullptr);
    }
    if (*d != want) return mismatch(fmt::format("got float {}", *d));
    return true;
  }
  if (const bool* b = v.as_boolean()) {
    if (type != "bool" || (*b ? "true" : "false") != text) return mismatch(fmt::format("got bool {}", *b));
    return true;
  }
  if (const toml::DateTime* dt = v.as_date_time()) {
    toml::DateTime want{dt->kind, text};
    if (type != date_time_type(dt->kind) || !(want == *dt)) {
      return mismatch(fmt::format("got {} {}", date_time_type(dt->kind), dt->text));
    }
    return true;
  }
  return mismatch("unknown value");
}

struct Tally {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t excluded = 0;
  std::size_t date_time_refused = 0;
  std::vector<std::string> unexpected;  // failures not in the exclusion list
};

void record(Tally& tally, const std::string& name, const std::string& reader, bool ok, const std::string& why) {
  if (ok) {
    ++tally.passed;
    return;
  }
  ++tally.failed;
  if (kExcluded.contains(name)) {
    ++tally.excluded;
    return;
  }
  tally.unexpected.push_back(name);
  std::printf("FAIL [%s] %s: %s\n", reader.c_str(), name.c_str(), why.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root = argc > 1 ? fs::path(argv[1]) : fs::path(VESNAR_TESTDATA_DIR) / "toml-test";
  if (!fs::is_directory(root / "valid") && !fs::is_directory(root / "invalid")) {
    std::printf("toml-test corpus not found at %s; skipping\n", root.string().c_str());
    return 77;
  }
  std::vector<fs::path> cases;
  for (const char* part : {"valid", "invalid"}) {
    if (!fs::is_directory(root / part)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / part)) {
      if (entry.is_regular_file() && entry.path().extension() == ".toml") cases.push_back(entry.path());
    }
  }
  std::sort(cases.begin(), cases.end());

  Tally plain;
  Tally spanned;
  for (const fs::path& path : cases) {
    const std::string name = fs::relative(path, root).generic_string();
    const bool valid = name.starts_with("valid/");
    const std::string text = read_bytes(path);
    auto plain_result = toml::parse(text);
    auto spanned_result = toml::parse_spanned(text);
    if (!valid) {
      record(plain, name, "plain", !plain_result, "accepted");
      record(spanned, name, "spanned", !spanned_result, "accepted");
      continue;
    }
    fs::path expected_path = path;
    expected_path.replace_extension(".json");
    json expected = json::parse(read_bytes(expected_path), nullptr, false);
    if (expected.is_discarded()) {
      record(plain, name, "plain", false, "expected JSON unreadable");
      record(spanned, name, "spanned", false, "expected JSON unreadable");
      continue;
    }
    std::string why;
    if (!plain_result) {
      record(plain, name, "plain", false, plain_result.error().display());
    } else {
      bool ok = matches(*plain_result, expected, "", why);
      record(plain, name, "plain", ok, why);
    }
    if (holds_date_time(expected)) {
      if (!spanned_result && spanned_result.error().message == "date-time values are not supported") {
        ++spanned.date_time_refused;
      } else {
        record(spanned, name, "spanned", false,
               spanned_result ? "accepted a date-time" : spanned_result.error().display());
      }
      continue;
    }
    if (!spanned_result) {
      record(spanned, name, "spanned", false, spanned_result.error().display());
    } else {
      bool ok = matches(toml::to_plain(*spanned_result), expected, "", why);
      record(spanned, name, "spanned", ok, why);
    }
  }

  std::printf("plain reader (%zu excluded failures)\n", plain.excluded);
  std::printf("%zu passed, %zu failed\n", plain.passed, plain.failed);
  std::printf("spanned reader (%zu date-time cases refused by design, not counted; %zu excluded failures)\n",
              spanned.date_time_refused, spanned.excluded);
  std::printf("%zu passed, %zu failed\n", spanned.passed, spanned.failed);
  return plain.unexpected.empty() && spanned.unexpected.empty() ? 0 : 1;
}
