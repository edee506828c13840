// Entity addresses: every step, nesting and pointer rule, with the exact
// wrapped messages, and display round trips.
#include <gtest/gtest.h>

#include "address/address.h"

namespace {

using namespace vesnar::address;

std::string wrap(std::string_view text, std::string_view reason) {
  return "invalid address `" + std::string(text) + "`: " + std::string(reason);
}

const std::string kClasses =
    "package, manifest, governance, variable, catalog, entry, list, evaluation-context, sample, layer, linter";

struct ErrorCase {
  std::string text;
  std::string reason;
};

TEST(Address, Rejections) {
  const ErrorCase cases[] = {
      {"", "an address needs at least one class=id step before any # pointer"},
      {"#/x", "an address needs at least one class=id step before any # pointer"},
      {"variable", "step `variable` is missing the `=` between class and id"},
      {"variable=a:", "step `` is missing the `=` between class and id"},
      {":variable=a", "step `` is missing the `=` between class and id"},
      {"catalog=a::entry=b", "step `` is missing the `=` between class and id"},
      {"Variable=a", "unknown entity class `Variable`; expected one of " + kClasses},
      {"=a", "unknown entity class ``; expected one of " + kClasses},
      {"package=main", "`package=` is a singleton and takes no id"},
      {"manifest=x#/a", "`manifest=` is a singleton and takes no id"},
      {"governance=/", "`governance=` is a singleton and takes no id"},
      {"variable=/", "`variable=/` is not a subtree; the empty id is already the collective"},
      {"variable=checkout//", "id `checkout/` must be lowercase snake_case segments separated by `/`"},
      {"variable=Theme", "id `Theme` must be lowercase snake_case segments separated by `/`"},
      {"variable=a=b", "id `a=b` must be lowercase snake_case segments separated by `/`"},
      {"variable=a-b", "id `a-b` must be lowercase snake_case segments separated by `/`"},
      {"variable=/a", "id `/a` must be lowercase snake_case segments separated by `/`"},
      {"variable=a//b", "id `a//b` must be lowercase snake_case segments separated by `/`"},
      {"variable=a.b", "id `a.b` must be lowercase snake_case segments separated by `/`"},
      {"variable=a#x", "JSON pointer `x` must be empty or start with `/`"},
      {"variable=a#/~2", "JSON pointer `/~2` has a `~` not followed by 0 or 1"},
      {"variable=a#/a~", "JSON pointer `/a~` has a `~` not followed by 0 or 1"},
      {"entry=dark", "`entry=` only nests under `catalog=`; it cannot start an address"},
      {"sample=s", "`sample=` only nests under `evaluation-context=`; it cannot start an address"},
      {"catalog=a:list=b", "`list=` is a root class; it cannot nest"},
      {"catalog=themes:entry=dark:entry=x", "`entry=` nests under `catalog=`, not `entry=`"},
      {"variable=a:entry=b", "`entry=` nests under `catalog=`, not `variable=`"},
      {"catalog=a:sample=b", "`sample=` nests under `evaluation-context=`, not `catalog=`"},
      {"catalog=:entry=dark", "nesting needs a concrete parent: give `catalog=` an id before `entry=`"},
      {"evaluation-context=a/:sample=s",
       "nesting needs a concrete parent: give `evaluation-context=` an id before `sample=`"},
      {"linter=style#/x", "`linter=` entities have no document for a # pointer to walk"},
      {"variable=#/x", "a # pointer needs a concrete entity, not a collective or subtree"},
      {"variable=checkout/#/x", "a # pointer needs a concrete entity, not a collective or subtree"},
      {"package=#", "a # pointer needs a concrete entity, not a collective or subtree"},
      {"linter=#", "a # pointer needs a concrete entity, not a collective or subtree"},
      // Order of checks: steps first, then pointer syntax, then nesting.
      {"entry=x#y", "JSON pointer `y` must be empty or start with `/`"},
      {"variable=A:bogus#y", "id `A` must be lowercase snake_case segments separated by `/`"},
      {"entry=x:bogus=y", "unknown entity class `bogus`; expected one of " + kClasses},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = Address::parse(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, wrap(c.text, c.reason));
  }
}

TEST(Address, Acceptances) {
  const struct {
    std::string text;
    std::vector<Step> steps;
    std::optional<std::string> pointer;
  } cases[] = {
      {"variable=checkout/theme", {{EntityClass::Variable, StepId::concrete("checkout/theme")}}, std::nullopt},
      {"variable=", {{EntityClass::Variable, StepId::collective()}}, std::nullopt},
      {"variable=checkout/", {{EntityClass::Variable, StepId::subtree("checkout")}}, std::nullopt},
      {"package=", {{EntityClass::Package, StepId::collective()}}, std::nullopt},
      {"catalog=themes:entry=dark#/colors/0",
       {{EntityClass::Catalog, StepId::concrete("themes")}, {EntityClass::Entry, StepId::concrete("dark")}},
       "/colors/0"},
      {"evaluation-context=web:sample=s1",
       {{EntityClass::EvaluationContext, StepId::concrete("web")}, {EntityClass::Sample, StepId::concrete("s1")}},
       std::nullopt},
      {"catalog=themes:entry=", {{EntityClass::Catalog, StepId::concrete("themes")}, {EntityClass::Entry, StepId::collective()}},
       std::nullopt},
      {"manifest=#/extends/0", {{EntityClass::Manifest, StepId::collective()}}, "/extends/0"},
      {"governance=#", {{EntityClass::Governance, StepId::collective()}}, ""},
      {"variable=a#", {{EntityClass::Variable, StepId::concrete("a")}}, ""},
      {"variable=a#/x#y~0~1", {{EntityClass::Variable, StepId::concrete("a")}}, "/x#y~0~1"},
      {"linter=style", {{EntityClass::Linter, StepId::concrete("style")}}, std::nullopt},
      {"layer=a_1/b2", {{EntityClass::Layer, StepId::concrete("a_1/b2")}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = Address::parse(c.text);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->steps, c.steps);
    EXPECT_EQ(result->pointer, c.pointer);
    // Display gives the text back, and parsing that gives the same address.
    EXPECT_EQ(result->display(), c.text);
    EXPECT_EQ(Address::parse(result->display()).value(), *result);
  }
}

TEST(Address, ClassNames) {
  EXPECT_EQ(parse_entity_class_name("evaluation-context"), EntityClass::EvaluationContext);
  EXPECT_EQ(parse_entity_class_name("linter"), EntityClass::Linter);
  EXPECT_FALSE(parse_entity_class_name("Catalog").has_value());
  EXPECT_FALSE(parse_entity_class_name(" catalog").has_value());
  EXPECT_FALSE(parse_entity_class_name("evaluation_context").has_value());
  for (int i = 0; i <= 10; ++i) {
    const auto c = static_cast<EntityClass>(i);
    EXPECT_EQ(parse_entity_class_name(entity_class_name(c)), c);
  }
}

TEST(Address, ValidateIdStandsAlone) {
  EXPECT_TRUE(validate_id("list=x", "a/b_c/9").has_value());
  const auto bad = validate_id("list=x", "a b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message,
            "invalid address `list=x`: id `a b` must be lowercase snake_case segments separated by `/`");
}

}  // namespace
