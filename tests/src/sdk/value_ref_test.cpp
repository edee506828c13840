// Value references: both written forms, the address text, the first pinned
// catalog that holds the entry, and JSON pointer selection.
#include "sdk/value_ref.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesnar::sdk {
namespace {

using platform::json::Value;

struct Parsed {
  std::vector<std::string> catalogs;
  std::string entry;
  std::optional<std::string> pointer;
};

void expect_ref(const error::Result<ValueRef>& got, const Parsed& want, const std::string& label) {
  ASSERT_TRUE(got) << label << ": " << got.error().display();
  EXPECT_EQ(got->catalogs, want.catalogs) << label;
  EXPECT_EQ(got->entry, want.entry) << label;
  EXPECT_EQ(got->pointer, want.pointer) << label;
}

TEST(ValueRef, ParseAcceptsExactlyACatalogThenAnEntry) {
  expect_ref(ValueRef::parse("catalog=themes:entry=dark"), {{"themes"}, "dark", std::nullopt}, "plain");
  expect_ref(ValueRef::parse("catalog=themes:entry=dark#/colors/0"), {{"themes"}, "dark", "/colors/0"}, "pointer");
  expect_ref(ValueRef::parse("catalog=themes:entry=dark#"), {{"themes"}, "dark", ""}, "empty pointer");

  struct Refused {
    const char* text;
    bool grammar;  // refused by the address parser itself
  };
  const Refused refused[] = {
      {"catalog=themes", false},
      {"catalog=themes:entry=", false},
      {"variable=x", false},
      {"catalog=:entry=dark", true},
      {"catalog=Themes:entry=dark", true},
      {"entry=dark", true},
  };
  for (const Refused& r : refused) {
    auto got = ValueRef::parse(r.text);
    ASSERT_FALSE(got) << r.text;
    if (r.grammar) {
      EXPECT_TRUE(got.error().display().starts_with("invalid address `")) << got.error().display();
    } else {
      EXPECT_EQ(got.error().display(),
                std::string("a value reference address is catalog=<id>:entry=<key>[#<json-pointer>], got `") +
                    r.text + "`");
    }
  }
}

TEST(ValueRef, EntryRefSplitsAtTheFirstHash) {
  const std::vector<std::string> pins{"a", "b"};
  expect_ref(ValueRef::from_entry_ref("dark", pins), {pins, "dark", std::nullopt}, "key");
  expect_ref(ValueRef::from_entry_ref("dark#", pins), {pins, "dark", std::nullopt}, "trailing hash");
  expect_ref(ValueRef::from_entry_ref("dark#/x#y", pins), {pins, "dark", "/x#y"}, "pointer");
  // Keys and pins are not held to the id grammar.
  expect_ref(ValueRef::from_entry_ref("Dark Mode", {"Not An Id"}), {{"Not An Id"}, "Dark Mode", std::nullopt},
             "free text");

  for (const char* text : {"", "#", "#/x", "dark#x", "dark#x/y"}) {
    auto got = ValueRef::from_entry_ref(text, pins);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().display(), std::string("value is not an entry reference: ") + text);
  }
  // Without pins that message comes first, whatever the text.
  EXPECT_EQ(ValueRef::from_entry_ref("#bad", {}).error().display(),
            "an entry reference needs at least one pinned catalog");
}

TEST(ValueRef, AddressNamesOnlyTheFirstPin) {
  EXPECT_EQ(ValueRef::from_entry_ref("k", {"a", "b"})->address(), "catalog=a:entry=k");
  EXPECT_EQ(ValueRef::from_entry_ref("k#/p", {"a"})->address(), "catalog=a:entry=k#/p");
  EXPECT_EQ(ValueRef::parse("catalog=a:entry=k#")->address(), "catalog=a:entry=k#");
  EXPECT_EQ((ValueRef{{}, "k", std::nullopt}).address(), "catalog=:entry=k");
}

class ResolveWith : public ::testing::Test {
 protected:
  // catalog -> entry -> value
  std::map<std::string, std::map<std::string, Value>> catalogs{
      {"a", {{"both", Value{{"from", "a"}}}}},
      {"b",
       {{"both", Value{{"from", "b"}}},
        {"only_b", Value{{"list", Value::array({10, 20})}, {"a/b", 1}, {"m~n", 2}}}}},
  };

  error::Result<Value> resolve(const error::Result<ValueRef>& ref) const {
    EXPECT_TRUE(ref);
    return ref->resolve_with([this](std::string_view catalog, std::string_view entry) -> const Value* {
      auto c = catalogs.find(std::string(catalog));
      if (c == catalogs.end()) return nullptr;
      auto e = c->second.find(std::string(entry));
      return e == c->second.end() ? nullptr : &e->second;
    });
  }
};

TEST_F(ResolveWith, FirstPinnedCatalogHoldingTheEntryWins) {
  EXPECT_EQ(resolve(ValueRef::from_entry_ref("both", {"a", "b"}))->at("from"), "a");
  EXPECT_EQ(resolve(ValueRef::from_entry_ref("both", {"missing", "b", "a"}))->at("from"), "b");
  EXPECT_EQ(resolve(ValueRef::from_entry_ref("only_b", {"a", "b"}))->at("a/b"), 1);
  auto none = resolve(ValueRef::from_entry_ref("nowhere", {"b", "a"}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "reference does not resolve: catalog=b:entry=nowhere (no pinned catalog has the entry)");
}

TEST_F(ResolveWith, PointerSelectsInsideTheEntry) {
  struct Case {
    const char* text;
    std::optional<Value> expected;  // none: missing path
  };
  const Case cases[] = {
      {"only_b#/list/0", Value(10)},
      {"only_b#/list/1", Value(20)},
      {"only_b#/a~1b", Value(1)},
      {"only_b#/m~0n", Value(2)},
      {"only_b#", catalogs["b"]["only_b"]},
      {"only_b#/list/2", std::nullopt},
      {"only_b#/list/01", std::nullopt},
      {"only_b#/list/x", std::nullopt},
      {"only_b#/missing", std::nullopt},
      {"only_b#/a~1b/deeper", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = resolve(ValueRef::from_entry_ref(c.text, {"b"}));
    if (c.expected) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().display();
      EXPECT_TRUE(platform::json::equal(*got, *c.expected)) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().display(), std::string("reference points at a missing path: catalog=b:entry=") + c.text);
    }
  }
  // An empty pointer from an address means the whole entry too.
  EXPECT_TRUE(platform::json::equal(*resolve(ValueRef::parse("catalog=b:entry=only_b#")), catalogs["b"]["only_b"]));
}

TEST_F(ResolveWith, ResultIsACopy) {
  auto ref = ValueRef::from_entry_ref("only_b", {"b"});
  auto first = resolve(ref);
  (*first)["list"].push_back(30);
  EXPECT_EQ(resolve(ref)->at("list").size(), 2u);
}

}  // namespace
}  // namespace vesnar::sdk
