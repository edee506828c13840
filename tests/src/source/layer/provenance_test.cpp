// Layer provenance and sibling bases: the entity a file belongs to, the
// provenance file as written and as read back, inherited labels, and the
// admission of a sibling base's files.
#include "source/layer/provenance.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "../support.h"

namespace vesnar::source::layer::provenance {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SiblingEntityKey, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"model/catalogs/products.schema.json", "catalog products schema"},
      {"model/catalogs/eu/products.schema.json", "catalog eu/products schema"},
      {"model/catalogs/products.json", "file model/catalogs/products.json"},  // no id: file, no later row
      {"model/catalogs/.schema.json", "file model/catalogs/.schema.json"},
      {"lists/x.toml", "list x"},
      {"lists/x.update.toml", "list x"},
      {"lists/a/b.toml", "list a/b"},
      {"lists/x.txt", "file lists/x.txt"},
      {"model/context/checkout-samples/a.json", "evaluation context checkout sample a.json"},
      {"model/context/eu/checkout-samples/a.json", "evaluation context eu/checkout sample a.json"},
      {"model/context/-samples/a.json", "file model/context/-samples/a.json"},
      {"model/context/checkout.schema.json", "evaluation context checkout"},
      {"model/context/checkout-samples", "file model/context/checkout-samples"},
      {"data/catalogs/products/a.toml", "catalog products entry a"},
      {"data/catalogs/eu/products/a.update.toml", "catalog eu/products entry a"},
      {"data/catalogs/products/a.deleted.toml", "catalog products entry a"},
      {"data/catalogs/products/.toml", "catalog products entry "},
      {"data/catalogs/products/README", "catalog products entry README"},
      {"data/catalogs/a.toml", "file data/catalogs/a.toml"},
      {"layers/rollout.toml", "layer rollout"},
      {"layers/rollout.yaml", "file layers/rollout.yaml"},
      {"variables/checkout/limit.toml", "variable checkout/limit"},
      {"variables/checkout/limit.update.toml", "variable checkout/limit"},
      {"variables/notes.md", "file variables/notes.md"},
      {"governance.toml", "file governance.toml"},
      {"lists", "file lists"},
      {"lint/check.lua", "file lint/check.lua"},
  };
  for (const auto& [relative, key] : cases) EXPECT_EQ(sibling_entity_key(relative), key) << relative;
}

TEST(StrippedId, NeedsTheEndingAndSomethingBeforeIt) {
  const std::vector<std::string> ab = {"a", "b.toml"};
  EXPECT_EQ(stripped_id(ab, ".toml"), "a/b");
  EXPECT_EQ(stripped_id(std::vector<std::string>{".toml"}, ".toml"), std::nullopt);
  EXPECT_EQ(stripped_id(std::vector<std::string>{"a", ".toml"}, ".toml"), std::nullopt);  // "a/" is left
  EXPECT_EQ(stripped_id(std::vector<std::string>{"a.json"}, ".toml"), std::nullopt);
}

class Provenance : public testing::Scratch {};

TEST_F(Provenance, WrittenByteForByteAndReadBack) {
  const ProvenanceMap map = {{"checkout/limit", "../base"}, {"a", "git+https://h/r.git#v1"}, {"q\"", "\xc3\xa9"}};
  ASSERT_TRUE(write_provenance(dir(), map));
  EXPECT_EQ(slurp(dir() / ".vesnar-provenance.json"),
            "{\n  \"a\": \"git+https://h/r.git#v1\",\n  \"checkout/limit\": \"../base\",\n  \"q\\\"\": \"\xc3\xa9\"\n}");
  EXPECT_EQ(read_provenance(dir()), map);

  // An empty map is never written.
  const fs::path empty = dir() / "empty";
  fs::create_directories(empty);
  ASSERT_TRUE(write_provenance(empty, {}));
  EXPECT_FALSE(fs::exists(empty / ".vesnar-provenance.json"));

  auto failed = write_provenance(dir() / "missing", map);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "failed to write provenance sidecar in " + (dir() / "missing").string() +
                                        ": No such file or directory (os error 2)");
}

TEST_F(Provenance, AnythingButAMapOfStringsReadsAsEmpty) {
  const std::pair<const char*, const char*> cases[] = {
      {"invalid", "{\"a\": "},
      {"number value", "{\"a\": \"x\", \"b\": 1}"},
      {"array", "[\"a\"]"},
      {"not utf8", "{\"a\": \"\xff\"}"},
  };
  for (const auto& [name, text] : cases) {
    write(std::string(name) + "/.vesnar-provenance.json", text);
    EXPECT_TRUE(read_provenance(dir() / name).empty()) << name;
  }
  EXPECT_TRUE(read_provenance(dir() / "none").empty());

  // Never through a link, and a FIFO is never opened (the read would block).
  write("real/.vesnar-provenance.json", "{\"a\": \"x\"}");
  EXPECT_EQ(read_provenance(dir() / "real").size(), 1u);
  fs::create_directories(dir() / "linked");
  fs::create_symlink(dir() / "real/.vesnar-provenance.json", dir() / "linked/.vesnar-provenance.json");
  EXPECT_TRUE(read_provenance(dir() / "linked").empty());
  fs::create_directories(dir() / "fifo");
  ASSERT_EQ(::mkfifo((dir() / "fifo/.vesnar-provenance.json").c_str(), 0600), 0);
  EXPECT_TRUE(read_provenance(dir() / "fifo").empty());
}

TEST(LayerProvenanceRecord, InheritedLabelWinsOverTheLayersOwn) {
  ProvenanceMap records;
  LayerProvenance layer("../mid", {{"deep", "../../root-base"}}, records);
  layer.record("deep");
  layer.record("own");
  layer.record("own");
  EXPECT_EQ(records, (ProvenanceMap{{"deep", "../../root-base"}, {"own", "../mid"}}));
}

// Labels are source texts as written, and one may carry credentials: what
// is recorded is their redacted form, inherited labels included.
TEST(LayerProvenanceRecord, LabelsAreRecordedRedacted) {
  ProvenanceMap records;
  LayerProvenance layer("git+https://al:S3cret@host/r.git#main", {{"deep", "https://tok@cdn/base.tgz#:pkg"}}, records);
  layer.record("deep");
  layer.record("own");
  EXPECT_EQ(records, (ProvenanceMap{{"deep", "https://<redacted>@cdn/base.tgz#:pkg"},
                                    {"own", "git+https://<redacted>@host/r.git#main"}}));
}

class Siblings : public testing::Scratch {};

TEST_F(Siblings, FirstBaseOwnsAnEntityLaterOnesMayOnlyRepeatIt) {
  auto entities = std::make_shared<SiblingEntities>();
  const SiblingBases b("../b", entities);
  const SiblingBases c("../c", entities);
  const fs::path dest = write("comp/lists/x.toml", "members = [\"a\"]\n");
  const fs::path same = write("c/lists/x.toml", "members = [\"a\"]\n");
  const fs::path other = write("c2/lists/x.update.toml", "members = [\"b\"]\n");

  auto first = b.admit("lists/x.toml", write("b/lists/x.toml", "members = [\"a\"]\n"), dest);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Admission::Copy);
  // The same base may bring several files of one entity (a list and its update).
  EXPECT_EQ(b.admit("lists/x.update.toml", other, dest / "none").value(), Admission::Copy);
  // A sibling with identical bytes is skipped, and does not take the entity.
  EXPECT_EQ(c.admit("lists/x.toml", same, dest).value(), Admission::Skip);
  EXPECT_EQ(entities->labels.at("list x"), "../b");

  auto conflict = c.admit("lists/x.update.toml", other, dir() / "comp/lists/x.update.toml");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message,
            "package extends bases conflict on list x: ../b and ../c both provide it; make one base extend the other or "
            "move the shared piece into one package");
}

TEST_F(Siblings, FileIdentical) {
  const fs::path a = write("a", std::string(200000, 'x'));
  const fs::path b = write("b", std::string(200000, 'x'));
  std::string almost(200000, 'x');
  almost[150000] = 'y';
  const fs::path c = write("c", almost);
  const fs::path shorter = write("d", std::string(199999, 'x'));
  EXPECT_TRUE(file_identical(a, b));
  EXPECT_FALSE(file_identical(a, c));
  EXPECT_FALSE(file_identical(a, shorter));
  EXPECT_FALSE(file_identical(a, dir() / "missing"));
  EXPECT_FALSE(file_identical(dir(), dir()));  // directories are not files
  const fs::path fifo = dir() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(file_identical(fifo, fifo));
}

}  // namespace
}  // namespace vesnar::source::layer::provenance
