// Bucketed allocations: enrollment, the unit's bucket (checked against an
// FNV-1a written here independently of the engine), the arm holding it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "model/model.h"
#include "platform/json/json.h"
#include "resolve/resolve.h"
#include "src/lint/runtime/runtime_fixture.h"

namespace {

using namespace vesnar::testing;
using namespace vesnar::resolve;
using vesnar::lint::runtime::RuntimePackage;
using Json = vesnar::platform::json::Value;

// value() throws on a text that does not parse, so a mistyped test input cannot pass unnoticed.
Json json(const char* text) { return vesnar::platform::json::read(text).value(); }
// Values are compared as JSON text, so a string keeps its quotes: the default appears as "off"
// with the quotes included.
std::string compact(const Json& value) { return vesnar::platform::json::write_compact(value); }

// 64-bit FNV-1a of "<salt>:<unit text>" modulo the bucket count.
std::uint32_t golden_bucket(std::string_view salt, std::string_view unit_text, std::uint32_t buckets) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const std::string bytes = std::string(salt) + ":" + std::string(unit_text);
  // The byte has to be unsigned: a signed char above 0x7f would be sign-extended and change the
  // upper bits of the hash too.
  for (const unsigned char byte : bytes) {
    // FNV-1a mixes the byte in before it multiplies; the other order is FNV-1 and gives other
    // buckets. The product wraps modulo 2^64, which unsigned arithmetic defines.
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return static_cast<std::uint32_t>(hash % buckets);
}

// The first "user-<n>" whose bucket in `layer` is `bucket`.
std::string user_in_bucket(std::string_view layer, std::uint32_t bucket, std::uint32_t buckets) {
  // The search has no upper limit, so the bucket asked for must be below the bucket count. With
  // 100 buckets a match takes about a hundred tries on average.
  for (int n = 0;; ++n) {
    std::string user = "user-" + std::to_string(n);
    if (golden_bucket(layer, user, buckets) == bucket) return user;
  }
}

// The extra keys go between the id and the arms, because in TOML a key written after an
// [[allocation.arm]] header would belong to that arm. Each extra line brings its own line break.
std::string allocation(const std::string& id, const std::string& extra, const std::string& arms) {
  return "\n[[allocation]]\nid = \"" + id + "\"\n" + extra + arms;
}

std::string arm(const std::string& name, const std::string& buckets) {
  return "\n[[allocation.arm]]\nname = \"" + name + "\"\nbuckets = \"" + buckets + "\"\n";
}

// Writes a variable that gives each arm its own name as the value, so the resolved value tells
// which arm was chosen.
std::string allocated(const std::string& allocation_id, const std::string& arms) {
  std::string assigns;
  for (const auto& name : {"control", "treatment", "extra"}) {
    // Gives an assignment just to arms that the text declares. The quotes are part of the search,
    // so a name inside a longer one does not match.
    if (arms.find(std::string("\"") + name + "\"") == std::string::npos) continue;
    assigns += std::string("\n[[resolve.assign]]\narm = \"") + name + "\"\nvalue = \"" + name + "\"\n";
  }
  return variable_doc("string", "method = \"allocation\"\nallocation = \"" + allocation_id + "\"\ndefault = \"off\"\n" +
                                    assigns);
}

// Both ends of a range belong to it: bucket 49 is control, bucket 50 is treatment, and the two
// arms cover the 100 buckets without a gap.
const std::string kSplit = arm("control", "0-49") + arm("treatment", "50-99");

RuntimePackage compiled(const PackageFiles& files) {
  auto package = compile_files(files);
  EXPECT_TRUE(package.has_value()) << package.error().message;
  return std::move(*package);
}

// Builds one package for the whole table. Each allocation is used by a variable of the same id,
// and allocations that name the same layer share its file and so its bucket count.
PackageFiles allocation_files() {
  struct Declared {
    const char* layer;
    const char* id;
    std::string extra;
    std::string arms;
  };
  const Declared declared[] = {
      {"web", "split", "", kSplit},
      {"web", "draft", "status = \"draft\"\neligibility = \"true\"\n", kSplit},
      {"web", "concluded", "status = \"concluded\"\n", kSplit},
      {"web", "gated", "status = \"running\"\neligibility = \"context.beta\"\n", kSplit},
      {"web", "overlap", "", arm("control", "40-60") + arm("treatment", "50-99")},
      {"web", "gap", "", arm("control", "0-9")},
      {"web", "bad_gate", "eligibility = \"context.unit\"\n", kSplit},
      {"single", "one", "", arm("control", "0")},
      {"other", "elsewhere", "", kSplit},
  };
  PackageFiles files{{"vesnar-package.toml", "schema_version = 1\n"}};
  std::map<std::string, std::string> layers{{"web", "buckets = 100\n"}, {"single", "buckets = 1\n"},
                                            {"other", "buckets = 100\n"}};
  for (const auto& d : declared) {
    // The layer's text starts with its bucket count, and the allocation tables are added behind
    // it, so the count stays a top-level key.
    layers[d.layer] += allocation(d.id, d.extra, d.arms);
    files[std::string("variables/") + d.id + ".toml"] = allocated(d.id, d.arms);
  }
  // The shared keys go in front of the body for the same reason: after the first table header they
  // would no longer belong to the layer.
  for (const auto& [id, body] : layers) files["layers/" + id + ".toml"] = "schema_version = 1\nunit = \"context.unit\"\n" + body;
  return files;
}

// The bucket and the arm are separate optionals because a unit can have a bucket that no arm
// holds.
struct AllocationOutcome {
  std::string value;
  bool enrolled;
  std::optional<std::uint32_t> bucket;
  std::optional<std::string> arm;
};

// Checks what is the same for each variable of the package, namely no rules, the default "off" and
// a recorded allocation step, and hands back the parts that differ.
AllocationOutcome resolve_traced(const RuntimePackage& package, const std::string& variable, const Json& context) {
  ResolutionState state("2024-01-01T00:00:00Z", package, context);
  auto trace = resolve_variable_trace_with_state(package, state, variable);
  EXPECT_TRUE(trace.has_value()) << variable << ": " << trace.error().message;
  // An empty outcome keeps the code below from reading a missing trace.
  if (!trace) return {};
  EXPECT_TRUE(trace->rules.empty());
  EXPECT_EQ(compact(trace->default_value), R"("off")");
  EXPECT_TRUE(trace->allocation.has_value());
  const auto& step = *trace->allocation;
  // Holds because allocation_files() gives the variable and its allocation the same id.
  EXPECT_EQ(step.allocation, variable);
  return {compact(trace->resolution.value.json()), step.enrolled, step.bucket, step.arm};
}

TEST(ResolveAllocation, BucketsAndArms) {
  const RuntimePackage package = compiled(allocation_files());
  // Buckets 49 and 50 are the two sides of the border in kSplit, so an error of one in a range end
  // would show.
  const std::string at50 = user_in_bucket("web", 50, 100);
  const std::string at49 = user_in_bucket("web", 49, 100);
  const std::string at55 = user_in_bucket("web", 55, 100);
  const Json unit50 = Json{{"unit", at50}};

  auto treatment = resolve_traced(package, "split", unit50);
  EXPECT_EQ(treatment.value, R"("treatment")");
  EXPECT_TRUE(treatment.enrolled);
  EXPECT_EQ(treatment.bucket, 50u);
  EXPECT_EQ(treatment.arm, "treatment");

  auto control = resolve_traced(package, "split", Json{{"unit", at49}});
  EXPECT_EQ(control.value, R"("control")");
  EXPECT_EQ(control.bucket, 49u);

  // Overlapping ranges: the arm declared first wins.
  auto overlap = resolve_traced(package, "overlap", Json{{"unit", at55}});
  EXPECT_EQ(overlap.value, R"("control")");
  EXPECT_EQ(overlap.arm, "control");

  // A bucket in no arm: the default, still enrolled and bucketed.
  auto gap = resolve_traced(package, "gap", unit50);
  EXPECT_EQ(gap.value, R"("off")");
  EXPECT_TRUE(gap.enrolled);
  EXPECT_EQ(gap.bucket, 50u);
  EXPECT_EQ(gap.arm, std::nullopt);

  // One bucket: everyone is in bucket 0.
  auto one = resolve_traced(package, "one", unit50);
  // With a single bucket the hash is taken modulo 1, which is 0 whatever the unit is.
  EXPECT_EQ(one.bucket, 0u);
  EXPECT_EQ(one.value, R"("control")");

  // Another layer salts the hash with its own id.
  auto elsewhere = resolve_traced(package, "elsewhere", unit50);
  // The bucket is computed with the salt "other", so at50, chosen for bucket 50 in web, need not
  // be in bucket 50 here.
  EXPECT_EQ(elsewhere.bucket, golden_bucket("other", at50, 100));
}

TEST(ResolveAllocation, NotEnrolled) {
  const RuntimePackage package = compiled(allocation_files());
  // No "unit" in the context: evaluating the unit would fail, so these show
  // that it is never evaluated.
  for (const char* variable : {"draft", "concluded"}) {
    auto outcome = resolve_traced(package, variable, json(R"({"beta":true})"));
    EXPECT_EQ(outcome.value, R"("off")") << variable;
    EXPECT_FALSE(outcome.enrolled) << variable;
    EXPECT_EQ(outcome.bucket, std::nullopt) << variable;
    EXPECT_EQ(outcome.arm, std::nullopt) << variable;
  }
  // This allocation is running, so its eligibility decides. The context has no unit here either,
  // which shows that eligibility is settled before the unit is read.
  auto gated = resolve_traced(package, "gated", json(R"({"beta":false})"));
  EXPECT_FALSE(gated.enrolled);
  EXPECT_EQ(gated.value, R"("off")");

  const std::string at50 = user_in_bucket("web", 50, 100);
  auto open = resolve_traced(package, "gated", Json{{"beta", true}, {"unit", at50}});
  EXPECT_TRUE(open.enrolled);
  EXPECT_EQ(open.value, R"("treatment")");
}

TEST(ResolveAllocation, UnitTexts) {
  // A string is hashed by its content and other values by their compact JSON, so 42 and "42" both
  // hash "web:42" and share a bucket. Sorted keys make an object's bucket independent of the order
  // in which they were written.
  const RuntimePackage package = compiled(allocation_files());
  struct UnitCase {
    const char* name;
    const char* context;
    const char* unit_text;  // what the hash reads after "web:"
  } cases[] = {
      {"a string's content", R"({"unit":"42"})", "42"},
      {"a number's JSON text, same as the string", R"({"unit":42})", "42"},
      {"an object's compact JSON, keys sorted", R"({"unit":{"b":[true,null],"a":"x"}})", R"({"a":"x","b":[true,null]})"},
      {"a negative number", R"({"unit":-7})", "-7"},
  };
  for (const auto& c : cases) {
    auto outcome = resolve_traced(package, "split", json(c.context));
    EXPECT_EQ(outcome.bucket, golden_bucket("web", c.unit_text, 100)) << c.name;
  }
}

// A failed expression is an error of the whole resolution and does not fall back to the default.
// For bad_gate the eligibility gives the string "u", which is not a bool; split has no eligibility
// and fails on the unit; gated has a unit but fails earlier, on its eligibility.
TEST(ResolveAllocation, EvaluationFailures) {
  const RuntimePackage package = compiled(allocation_files());
  EXPECT_EQ(resolve_variable_unchecked(package, "bad_gate", json(R"({"unit":"u"})")).error().message,
            "expression did not evaluate to bool: context.unit");
  EXPECT_EQ(resolve_variable_unchecked(package, "split", json("{}")).error().message,
            "the expression reads context.unit, which the given context does not carry");
  EXPECT_EQ(resolve_variable_unchecked(package, "gated", json(R"({"unit":"u"})")).error().message,
            "the expression reads context.beta, which the given context does not carry");
}

}  // namespace
