// The flat layout of a catalog's entries and the model's cache of it.
#include <gtest/gtest.h>

#include <string>

#include "lint/runtime/runtime.h"

namespace {

using vesnar::lint::runtime::CatalogEntries;
using vesnar::lint::runtime::CatalogTable;
using vesnar::lint::runtime::CatalogTables;
using Json = vesnar::platform::json::Value;

CatalogEntries sample() {
  CatalogEntries entries;
  entries["b"] = Json::parse(R"({"tier":"gold","n":-3,"u":7,"x":1.5,"ok":true,"tags":["a"],"nul":null})");
  entries["a"] = Json::parse(R"({"tier":"gold","zeta":"z"})");
  entries["c"] = Json::parse(R"(["not", "an", "object"])");
  entries["d"] = Json::parse(R"({"tier":"silver"})");
  return entries;
}

// Every member of every entry is found where the entries hold it, by key
// and name; what no entry has, or this entry lacks, is not.
TEST(CatalogTable, FindsEveryMemberTheEntriesHold) {
  const CatalogEntries entries = sample();
  const CatalogTable table(entries);
  ASSERT_EQ(table.entries().size(), entries.size());
  std::uint32_t row = 0;
  for (const auto& [key, value] : entries) {
    const CatalogTable::Entry& entry = table.entry(row);
    EXPECT_EQ(entry.key, &key);
    EXPECT_EQ(entry.value, &value);
    EXPECT_EQ(entry.object, value.is_object());
    EXPECT_EQ(table.find(key), row);
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        const std::uint32_t id = table.name_id(it.key());
        ASSERT_NE(id, CatalogTable::kNone) << it.key();
        EXPECT_EQ(table.name(id), it.key());
        const CatalogTable::Member* member = table.member(row, id);
        ASSERT_NE(member, nullptr) << key << "/" << it.key();
        EXPECT_EQ(&table.value(row, *member), &it.value());
        EXPECT_EQ(member->type, it.value().type());
      }
    }
    ++row;
  }
  EXPECT_EQ(table.find("e"), CatalogTable::kNone);
  EXPECT_EQ(table.name_id("missing"), CatalogTable::kNone);
  EXPECT_EQ(table.member(table.find("a"), table.name_id("n")), nullptr);
  EXPECT_EQ(table.member(table.find("c"), table.name_id("tier")), nullptr);
}

// Scalars are read from the table as the entries hold them, and a text
// repeated under one member name is one string.
TEST(CatalogTable, ScalarsAndSharedTexts) {
  const CatalogEntries entries = sample();
  const CatalogTable table(entries);
  const auto member = [&](const char* key, const char* name) { return table.member(table.find(key), table.name_id(name)); };
  EXPECT_EQ(member("b", "n")->scalar.integer, -3);
  EXPECT_EQ(member("b", "u")->scalar.uinteger, 7u);
  EXPECT_EQ(member("b", "x")->scalar.number, 1.5);
  EXPECT_TRUE(member("b", "ok")->scalar.boolean);
  EXPECT_EQ(*member("b", "tier")->scalar.text, "gold");
  EXPECT_EQ(member("a", "tier")->scalar.text, member("b", "tier")->scalar.text);
  EXPECT_EQ(*member("d", "tier")->scalar.text, "silver");
  EXPECT_NE(member("d", "tier")->scalar.text, member("b", "tier")->scalar.text);
}

// Past the sample, a member name that takes many texts keeps each entry's
// own; one that takes few shares them throughout.
TEST(CatalogTable, TextsAreSharedUnderNamesThatTakeFew) {
  CatalogEntries entries;
  const int n = static_cast<int>(CatalogTable::kTextsSampled) * 2;
  for (int i = 0; i < n; ++i) {
    entries[std::to_string(100000 + i)] = Json{{"name", "entry " + std::to_string(i)}, {"tier", i % 3 == 0 ? "a" : "b"}};
  }
  const CatalogTable table(entries);
  const std::uint32_t name = table.name_id("name");
  const std::uint32_t tier = table.name_id("tier");
  const std::string* a = nullptr;
  for (std::uint32_t row = 0; row < table.entries().size(); ++row) {
    const Json& entry = *table.entry(row).value;
    const CatalogTable::Member* named = table.member(row, name);
    EXPECT_EQ(named->scalar.text, &entry.at("name").get_ref<const std::string&>());
    const CatalogTable::Member* tiered = table.member(row, tier);
    EXPECT_EQ(*tiered->scalar.text, entry.at("tier").get<std::string>());
    if (*tiered->scalar.text == "a") {
      if (a == nullptr) a = tiered->scalar.text;
      EXPECT_EQ(tiered->scalar.text, a);
    }
    // Shared texts are numbered as met; an entry's own text has none.
    EXPECT_EQ(tiered->shared, *tiered->scalar.text == "a" ? 1 : 2) << row;
    if (row >= CatalogTable::kTextsSampled) {
      EXPECT_EQ(named->shared, CatalogTable::kNoShare) << row;
    }
  }
}

// A name whose texts are few in the sample shares every text met after it,
// numbered up to kSharedNumbers; past those, texts share no number.
TEST(CatalogTable, SharedTextsAreNumberedUpToTheLimit) {
  CatalogEntries entries;
  const int sampled = static_cast<int>(CatalogTable::kTextsSampled);
  const int n = sampled + CatalogTable::kSharedNumbers + 100;
  for (int i = 0; i < n; ++i) {
    entries[std::to_string(100000 + i)] = Json{{"ref", i < sampled ? std::string("first") : "ref " + std::to_string(i)}};
  }
  const CatalogTable table(entries);
  const std::uint32_t ref = table.name_id("ref");
  for (std::uint32_t row = 0; row < table.entries().size(); ++row) {
    const std::uint32_t number = row < CatalogTable::kTextsSampled ? 1 : row - CatalogTable::kTextsSampled + 2;
    EXPECT_EQ(table.member(row, ref)->shared, number <= CatalogTable::kSharedNumbers ? number : CatalogTable::kNoShare)
        << row;
  }
}

// The cache answers for the entries map it was made for, and for no other
// (a copy of the model).
TEST(CatalogTables, AnswerForTheirOwnEntriesAlone) {
  const CatalogEntries entries = sample();
  const CatalogEntries copy = entries;
  CatalogTables tables;
  tables.add_slot("c", entries);
  const CatalogTable* table = tables.get("c", entries);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(tables.get("c", entries), table);
  EXPECT_EQ(tables.get("c", copy), nullptr);
  EXPECT_EQ(tables.get("other", entries), nullptr);
  tables.make_all();
  EXPECT_EQ(tables.get("c", entries), table);
}

}  // namespace
