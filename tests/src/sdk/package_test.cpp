// Loading a package: the summary read before lint, the lint gate and its
// count, skipping lint, the fallback source and its two-source message,
// snapshots, trace channel capacities and the package identity.
#include "sdk/package.h"

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "src/source/support.h"

namespace vesnar::sdk {
namespace {

namespace fs = std::filesystem;
using source::testing::run_task;
using PackagePtr = std::shared_ptr<const Package>;

constexpr const char* kManifest = "schema_version = 1\n";

class PackageLoadTest : public source::testing::Scratch {
 protected:
  // A package whose only findings are two "unrecognized file" warnings.
  std::string warnings_only(const std::string& name) const {
    write(name + "/vesnar-package.toml", kManifest);
    write(name + "/variables/readme.md", "notes");
    write(name + "/model/catalogs/notes.txt", "notes");
    return (dir() / name).string();
  }

  // The same with one error diagnostic: a variable file that is not TOML.
  std::string one_error(const std::string& name) const {
    warnings_only(name);
    write(name + "/variables/bad.toml", "x = ");
    return (dir() / name).string();
  }

  error::Result<PackagePtr> load(std::string source, LoadOptions options = LoadOptions::create()) const {
    return run_task([source, options]() { return Package::load_with_options(source, options); });
  }
};

TEST_F(PackageLoadTest, WarningsOnlyLoads) {
  auto got = load(warnings_only("pkg"));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_FALSE((*got)->serving_fallback);
  EXPECT_EQ((*got)->inspection.root, fs::canonical(dir() / "pkg"));
}

TEST_F(PackageLoadTest, LintGateCountsEveryDiagnostic) {
  auto got = load(one_error("pkg"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "package lint failed with 3 diagnostic(s)");
}

TEST_F(PackageLoadTest, SkipLintLoadsWithoutRuntimeModel) {
  LoadOptions options = LoadOptions::create();
  options.skip_lint = true;
  auto got = load(one_error("pkg"), options);
  ASSERT_TRUE(got) << got.error().display();
  const Package& package = **got;
  EXPECT_FALSE(package.runtime_model);
  EXPECT_EQ(package.runtime().error().display(),
            "package was loaded without a runtime model; use Package::load with lint enabled");
  EXPECT_EQ(package.list_ids().error().display(), package.runtime().error().display());
}

TEST_F(PackageLoadTest, SummaryIsReadBeforeLintEvenWhenSkipped) {
  write("nomanifest/variables/a.toml", "x = 1\n");
  LoadOptions options = LoadOptions::create();
  options.skip_lint = true;
  auto got = load((dir() / "nomanifest").string(), options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "failed to read " + (fs::canonical(dir()) / "nomanifest/vesnar-package.toml").string() +
                                       ": No such file or directory (os error 2)");
}

TEST_F(PackageLoadTest, StagingErrorsComeBackUnchanged) {
  const std::string missing = (dir() / "missing").string();
  EXPECT_EQ(load(missing).error().display(),
            "failed to canonicalize package source " + missing + ": No such file or directory (os error 2)");
  write("layered/vesnar-package.toml", "schema_version = 1\nextends = [\"../base\"]\n");
  EXPECT_EQ(load((dir() / "layered").string()).error().display(),
            "failed to canonicalize package source " + (dir() / "layered/../base").string() +
                ": No such file or directory (os error 2)");
  EXPECT_EQ(load("http://host/pkg.tgz").error().display(), "http:// package sources are not supported; use https://");
}

TEST_F(PackageLoadTest, LoadTimeFallsWithinTheLoad) {
  const auto before = std::chrono::system_clock::now();
  auto got = load(warnings_only("pkg"));
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(got);
  EXPECT_GE((*got)->loaded_at, before);
  EXPECT_LE((*got)->loaded_at, after);
}

TEST_F(PackageLoadTest, FallbackServesWhenThePrimaryFailsLint) {
  LoadOptions options = LoadOptions::create();
  options.fallback_source = warnings_only("good");
  auto got = load(one_error("bad"), options);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE((*got)->serving_fallback);
  EXPECT_EQ((*got)->source, *options.fallback_source);
}

TEST_F(PackageLoadTest, PrimaryErrorAloneIsNotWrapped) {
  LoadOptions options = LoadOptions::create();
  auto got = load(one_error("bad"), options);
  EXPECT_EQ(got.error().display(), "package lint failed with 3 diagnostic(s)");
  options.fallback_source = warnings_only("good");
  // A working primary never touches the fallback.
  auto primary = load(warnings_only("primary"), options);
  ASSERT_TRUE(primary);
  EXPECT_FALSE((*primary)->serving_fallback);
}

TEST_F(PackageLoadTest, BothFailingNameBothSourcesRedacted) {
  LoadOptions options = LoadOptions::create();
  // An invalid address is quoted whole by its error.
  options.fallback_source = "://deploy:s3cret@host/pkg";
  auto got = load(one_error("bad"), options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "failed to load package from primary `" + (dir() / "bad").string() +
                                       "`: package lint failed with 3 diagnostic(s); fallback `://<redacted>@host/pkg` "
                                       "also failed: package source URI is invalid: ://<redacted>@host/pkg");
}

TEST(FallbackLoadError, RedactsEitherSourceInsideEitherError) {
  const std::string primary = "git+https://alice:tok1@git.example/repo#main";
  const std::string fallback = "https://bob:tok2@cdn.example/pkg.tgz";
  const error::VesnarError primary_error("git fetch failed for package source: " + primary +
                                         " (mirror of " + fallback + ")");
  const error::VesnarError fallback_error("failed to download " + fallback + ": timeout; user@host kept");
  const std::string message = fallback_load_error(primary, primary_error, fallback, fallback_error).display();
  EXPECT_EQ(message,
            "failed to load package from primary `git+https://<redacted>@git.example/repo#main`: git fetch failed for "
            "package source: git+https://<redacted>@git.example/repo#main (mirror of "
            "https://<redacted>@cdn.example/pkg.tgz); fallback `https://<redacted>@cdn.example/pkg.tgz` also "
            "failed: failed to download https://<redacted>@cdn.example/pkg.tgz: timeout; user@host kept");
  EXPECT_EQ(message.find("tok"), std::string::npos);
}

TEST_F(PackageLoadTest, TraceChannelHasTheRequestedCapacity) {
  LoadOptions options = LoadOptions::create();
  options.trace_capacity = 0;  // raised to 1
  auto got = load(warnings_only("pkg"), options);
  ASSERT_TRUE(got);
  auto subscription = (*got)->subscribe_trace_events();
  for (int i = 0; i < 3; ++i) {
    (*got)->trace_channel->emit(TraceEvent::create("v" + std::to_string(i), JsonValue::object(), TraceDetail{},
                                                   TraceProvenance{}, (*got)->identity(), SystemTime{}));
  }
  auto first = run_task([&subscription]() { return subscription.recv(); });
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<TraceStreamItem::Dropped>(first->kind));
  EXPECT_EQ(std::get<TraceStreamItem::Dropped>(first->kind).count, 2u);
  auto second = run_task([&subscription]() { return subscription.recv(); });
  ASSERT_TRUE(second && std::holds_alternative<TraceStreamItem::Trace>(second->kind));
  EXPECT_EQ(std::get<TraceStreamItem::Trace>(second->kind).event->target_id, "v2");
}

TEST_F(PackageLoadTest, InspectNeverLints) {
  const std::string source = one_error("pkg");
  auto got = run_task([source]() {
    return Package::inspect_with_source_options(source, source::types::SourceOptions::create());
  });
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_FALSE(got->runtime_model);
  EXPECT_FALSE(got->serving_fallback);
  ASSERT_EQ(got->inspection.variables.size(), 1u);
  EXPECT_EQ(got->inspection.variables[0].id, "bad");
}

TEST_F(PackageLoadTest, SnapshotIsAPrivateCopyDeletedWithThePackage) {
  const std::string source = warnings_only("pkg");
  {
    auto got = run_task([source]() { return Package::load_snapshot_with_options(source, LoadOptions::create()); });
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_NE(got->staged.root, fs::path(source));
    EXPECT_TRUE(fs::exists(got->staged.root / "variables/readme.md"));
    EXPECT_EQ(temp_entries(), 1u);
    // Changing the source does not reach the copy.
    write("pkg/variables/bad.toml", "x = ");
    EXPECT_FALSE(fs::exists(got->staged.root / "variables/bad.toml"));
    EXPECT_EQ(got->layers.at(0).source, source);
  }
  EXPECT_EQ(temp_entries(), 0u);
}

// Whatever step fails, the snapshot copy is gone by the time the load
// returns its error.
TEST_F(PackageLoadTest, FailedSnapshotLoadLeavesNoCopy) {
  struct Case {
    const char* name;
    std::string source;
    const char* error_start;
  };
  write("no-version/vesnar-package.toml", "name = \"x\"\n");
  const Case cases[] = {
      {"lint gate", one_error("lint"), "package lint failed with 3 diagnostic(s)"},
      {"inspection", (dir() / "no-version").string(), "package manifest must declare schema_version = 1"},
  };
  for (const Case& c : cases) {
    auto got = run_task([source = c.source]() {
      return Package::load_snapshot_with_options(source, LoadOptions::create());
    });
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().display(), c.error_start) << c.name;
    EXPECT_EQ(temp_entries(), 0u) << c.name;
  }
}

TEST_F(PackageLoadTest, IdentityOfALocalPackage) {
  const std::string source = warnings_only("pkg@2");
  auto got = load(source);
  ASSERT_TRUE(got);
  const PackageIdentity identity = (*got)->identity();
  EXPECT_EQ(identity.source, source);  // local paths stay as they are, "@" included
  EXPECT_FALSE(identity.fingerprint);
  EXPECT_FALSE(identity.release_id);
  EXPECT_FALSE(identity.immutable);
  EXPECT_EQ(identity.loaded_at, (*got)->loaded_at);
  ASSERT_EQ(identity.layers.size(), 1u);
  EXPECT_EQ(identity.layers[0].source, source);
  const JsonValue json = identity.to_json();
  EXPECT_TRUE(json.at("releaseId").is_null());
  EXPECT_TRUE(json.at("fingerprint").is_null());
}

// A query's value refers to the entries of the model that resolved it and
// holds that model: it outlives the package and every other owner.
TEST_F(PackageLoadTest, AQueryValueOutlivesItsPackage) {
  write("q/vesnar-package.toml", kManifest);
  write("q/model/catalogs/plans.schema.json", R"({"type":"object"})");
  write("q/data/catalogs/plans/basic.toml", "price = 1\ntier = \"free\"\n");
  write("q/data/catalogs/plans/pro.toml", "id = \"own\"\nprice = 2.0\ntier = \"gold\"\n");
  write("q/variables/all.toml",
        "schema_version = 1\ntype = \"array<catalog=plans>\"\n[resolve]\nmethod = \"query\"\nfrom = \"plans\"\n");
  write("q/variables/gold.toml",
        "schema_version = 1\ntype = \"catalog=plans\"\n[resolve]\nmethod = \"query\"\nfrom = \"plans\"\n"
        "filter = \"entry.tier == 'gold'\"\n");
  auto got = load((dir() / "q").string());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  auto context = EvaluationContext::from_json(platform::json::Value::object());
  auto all = (*got)->resolve_variable_with_options("all", *context, {});
  auto gold = (*got)->resolve_variable_with_options("gold", *context, {});
  got->reset();
  ASSERT_TRUE(all.has_value()) << all.error().display();
  ASSERT_TRUE(gold.has_value()) << gold.error().display();
  EXPECT_EQ(platform::json::write_compact(all->value.json()),
            R"([{"id":"basic","price":1,"tier":"free"},{"id":"pro","price":2.0,"tier":"gold"}])");
  EXPECT_EQ(platform::json::write_compact(gold->value.json()), R"({"id":"pro","price":2.0,"tier":"gold"})");
}

TEST(EvaluationContext, OnlyAnObjectIsAContext) {
  EXPECT_TRUE(EvaluationContext::from_json(JsonValue::object()));
  for (const JsonValue& value : {JsonValue(nullptr), JsonValue(true), JsonValue(1), JsonValue("x"), JsonValue::array()}) {
    auto got = EvaluationContext::from_json(value);
    ASSERT_FALSE(got) << value.dump();
    EXPECT_EQ(got.error().display(), "evaluation context must be a JSON object");
  }
}

}  // namespace
}  // namespace vesnar::sdk
