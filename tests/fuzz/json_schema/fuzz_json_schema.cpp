// Fuzz driver for building and running schema validators.
//
// An input is JSON text: either an array of test groups as the public suite
// lays them out ({"schema": ..., "tests": [{"data": ...}]}) or any other value,
// which is built as a schema and then validated against itself. For every
// input: nothing crashes or hangs, a failed build has a message, and the
// three ways of validating agree (is_valid, first_error, errors).
//
// Usage: fuzz_json_schema [--iterations N] [--seed S] [--seeds DIR]... [FILE]...
// FILEs replay as they are; then N inputs are made by mutating the seeds
// (every .json under each DIR, recursively).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fuzz/fuzz_support.h"
#include "platform/json_schema/json_schema.h"

namespace fuzz = vesnar::fuzz;
namespace js = vesnar::platform::json_schema;

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;

[[noreturn]] void fail(const char* what, std::string_view input) { fuzz::fail("fuzz_json_schema", what, input); }

const js::Options& options() {
  static const js::Options kOptions = [] {
    js::Options o;
    o.set_assert_formats(true).set_base_uri("vesnar://catalogs/fuzz.schema.json");
    o.add_resource("vesnar://catalogs/other.schema.json",
                   js::Resource::make(js::Value::parse(R"({"$defs": {"n": {"type": "integer"}}, "$anchor": "o"})"))
                       .value());
    return o;
  }();
  return kOptions;
}

void check(js::Value schema, const js::Value& data, std::string_view input) {
  auto built = js::Validator::build(std::move(schema), options());
  if (!built) {
    if (built.error().display().empty()) fail("build failed without a message", input);
    return;
  }
  const bool valid = (*built)->is_valid(data);
  const auto first = (*built)->first_error(data);
  const auto all = (*built)->errors(data);
  if (valid == first.has_value() || valid != all.empty()) fail("is_valid, first_error and errors disagree", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  js::Value value = js::Value::parse(input.begin(), input.end(), nullptr, false);
  if (value.is_discarded()) return 0;
  if (value.is_array() && !value.empty() && value[0].is_object() && value[0].contains("schema")) {
    for (auto& group : value) {
      if (!group.is_object() || !group.contains("schema")) continue;
      js::Value schema = std::move(group["schema"]);
      auto tests = group.find("tests");
      if (tests == group.end() || !tests->is_array()) {
        check(std::move(schema), js::Value(), input);
        continue;
      }
      for (const auto& test : *tests) {
        const js::Value empty;
        const js::Value& instance = test.is_object() && test.contains("data") ? test["data"] : empty;
        check(schema, instance, input);
      }
    }
    return 0;
  }
  const js::Value copy = value.is_structured() ? js::Value() : value;
  check(std::move(value), copy, input);
  return 0;
}

namespace {

// Schema syntax spliced in by the mutator.
const std::string_view kPieces[] = {
    "{", "}", "[", "]", ",", ":", "\"", "true", "false", "null", "0", "-1", "1.5", "1e308",
    "\"$ref\":\"#\",", "\"$ref\":\"#/$defs/a\",", "\"$ref\":\"other.schema.json#o\",", "\"$dynamicRef\":\"#x\",",
    "\"$dynamicAnchor\":\"x\",", "\"$id\":\"sub/\",", "\"$anchor\":\"a\",", "\"allOf\":[{\"$ref\":\"#\"}],",
    "\"pattern\":\"^(a+)+$\",", "\"pattern\":\"(?=a)\",", "\"format\":\"email\",", "\"unevaluatedProperties\":false,",
    "\"items\":{\"$ref\":\"#\"},", "\"uniqueItems\":true,", "\"multipleOf\":0.1,", "\"$schema\":\"http://json-schema.org/draft-04/schema#\",",
    "[[[[[[[[[[[[[[[[", "{\"not\":{\"not\":{\"not\":",
};

}  // namespace

int main(int argc, char** argv) {
  return fuzz::run_driver(argc, argv,
                          {"fuzz_json_schema", 0x9e3779b97f4a7c15ULL, fuzz::files_with_extension(".json"),
                           R"({"properties":{"a":{"type":"string"}}})",
                           {fuzz::flip_bit(), fuzz::insert_token(kPieces), fuzz::erase_range(16),
                            fuzz::insert_from_seed(64)},
                           kMaxInput});
}
