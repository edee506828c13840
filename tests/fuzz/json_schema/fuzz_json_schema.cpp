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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fuzz/fuzz_support.h"
#include "platform/json_schema/json_schema.h"

namespace js = vesnar::platform::json_schema;

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "fuzz_json_schema: %s\ninput (%zu bytes):\n%.*s\n", what, input.size(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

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

using vesnar::fuzz::read_file;

using vesnar::fuzz::next;

// Schema syntax spliced in by the mutator.
const std::string_view kPieces[] = {
    "{", "}", "[", "]", ",", ":", "\"", "true", "false", "null", "0", "-1", "1.5", "1e308",
    "\"$ref\":\"#\",", "\"$ref\":\"#/$defs/a\",", "\"$ref\":\"other.schema.json#o\",", "\"$dynamicRef\":\"#x\",",
    "\"$dynamicAnchor\":\"x\",", "\"$id\":\"sub/\",", "\"$anchor\":\"a\",", "\"allOf\":[{\"$ref\":\"#\"}],",
    "\"pattern\":\"^(a+)+$\",", "\"pattern\":\"(?=a)\",", "\"format\":\"email\",", "\"unevaluatedProperties\":false,",
    "\"items\":{\"$ref\":\"#\"},", "\"uniqueItems\":true,", "\"multipleOf\":0.1,", "\"$schema\":\"http://json-schema.org/draft-04/schema#\",",
    "[[[[[[[[[[[[[[[[", "{\"not\":{\"not\":{\"not\":",
};

std::string mutate(const std::string& seed, const std::vector<std::string>& seeds, std::uint64_t& rng) {
  std::string out = seed;
  const std::size_t rounds = 1 + next(rng) % 4;
  for (std::size_t r = 0; r < rounds; ++r) {
    const std::size_t at = next(rng) % (out.size() + 1);
    switch (next(rng) % 4) {
      case 0:
        if (!out.empty()) out[next(rng) % out.size()] ^= static_cast<char>(1u << (next(rng) % 8));
        break;
      case 1: {
        const std::string_view piece = kPieces[next(rng) % std::size(kPieces)];
        out.insert(at, piece.data(), piece.size());
        break;
      }
      case 2:
        if (at < out.size()) out.erase(at, 1 + next(rng) % std::min<std::size_t>(16, out.size() - at));
        break;
      default: {
        const std::string& other = seeds[next(rng) % seeds.size()];
        if (!other.empty()) out.insert(at, other.substr(next(rng) % other.size(), 1 + next(rng) % 64));
        break;
      }
    }
  }
  if (out.size() > kMaxInput) out.resize(kMaxInput);
  return out;
}

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t iterations = 0;
  std::uint64_t rng = 0x9e3779b97f4a7c15ULL;
  std::vector<std::string> seeds;
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--iterations" && i + 1 < argc) {
      iterations = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--seed" && i + 1 < argc) {
      rng = std::strtoull(argv[++i], nullptr, 10) | 1;
    } else if (arg == "--seeds" && i + 1 < argc) {
      const std::filesystem::path dir = argv[++i];
      if (!std::filesystem::is_directory(dir)) continue;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().extension() == ".json") seeds.push_back(read_file(entry.path()));
      }
    } else {
      run(read_file(argv[i]));
      ++replayed;
    }
  }
  for (const std::string& s : seeds) run(s);
  if (seeds.empty()) seeds.emplace_back(R"({"properties":{"a":{"type":"string"}}})");
  for (std::size_t i = 0; i < iterations; ++i) run(mutate(seeds[next(rng) % seeds.size()], seeds, rng));
  std::printf("fuzz_json_schema: %zu replayed, %zu seeds, %zu mutated inputs, no failure\n", replayed, seeds.size(),
              iterations);
  return 0;
}
