// Governance contracts: the "*" matcher, tolerant reading of the file, the
// grant rule with its policies, and the ceiling an overlay contract must
// stay under.
#include "source/governance.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/toml/parser.h"
#include "support.h"

namespace vesnar::source::governance {
namespace {

using Strings = std::vector<std::string>;

// Turns a row's TOML text into a contract along the same two steps the rows rely on: the TOML
// parser, then parse_contract. Text that does not parse is recorded as a test failure that quotes
// it, and an empty contract stands in so the calling loop can go on to its next row. An empty
// contract grants nothing, so a row that expects a denial could still match; the recorded failure
// is what shows that its text was broken.
GovernanceContract contract_of(const std::string& text) {
  auto document = platform::toml::parse(text);
  // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and do not
  // compile in a function that returns one.
  EXPECT_TRUE(document.has_value()) << text;
  return document ? parse_contract(*document) : GovernanceContract{};
}

// "" for success, else the error message.
template <typename T>
std::string outcome(const error::Result<T>& result) {
  // Folding success and failure into one string lets a table hold a single expected text per row,
  // and a mismatch prints the message that came back.
  return result ? std::string() : result.error().message;
}

// ---------------------------------------------------------------- matcher

TEST(GlobMatch, Table) {
  // A row holds when the pattern covers the whole text: "na*" does not match "xna", and "*ice"
  // does not match "icex".
  struct Case {
    std::string pattern;
    std::string text;
    bool matches;
  };
  // Two rows traced. "ab*ba" against "aba": the prefix takes bytes 0 and 1, one byte is left, and
  // the suffix needs two, so there is no match although the text starts with "ab" and ends with
  // "ba". "*aab*" against "aaab": the try at byte 0 fails on its third byte, and the match begins
  // at byte 1, inside the stretch that had already matched. A matcher that skipped past the failed
  // try would miss it.
  const std::vector<Case> cases = {
      // prefix, suffix and infix patterns
      {"na*", "nat", true},
      {"na*", "na", true},
      {"na*", "n", false},
      {"na*", "xna", false},
      {"*ice", "alice", true},
      {"*ice", "ice", true},
      {"*ice", "icex", false},
      {"p*e", "pine", true},
      {"p*e", "pe", true},
      {"p*e", "p", false},
      {"p*e", "pen", false},
      // the last piece may not reuse bytes of the first
      {"ab*ba", "aba", false},
      {"ab*ba", "abba", true},
      {"ab*ba", "abxba", true},
      {"ab*ab", "ab", false},
      {"ab*ab", "aba", false},
      {"ab*ab", "abab", true},
      {"a*a", "a", false},
      {"a*a", "aa", true},
      // middle pieces in order, without overlap
      {"a*b*c", "axbyc", true},
      {"a*b*c", "axcyb", false},
      {"*ab*ab*", "abab", true},
      {"*aba*aba*", "ababa", false},
      {"*aba*aba*", "abaaba", true},
      {"x*bc*c", "xbcc", true},
      {"x*bc*c", "xbc", false},
      // middle pieces whose failed partial matches must fall back correctly
      {"*aab*", "aaab", true},
      {"*abab*c", "abaababc", true},
      {"*abcabd*", "abcabcabd", true},
      {"*abcabd*", "abcabcab", false},
      // "*" alone, repeated stars
      {"*", "", true},
      {"*", "anything", true},
      {"**", "", true},
      {"a**b", "ab", true},
      {"a***", "a", true},
      // no star: byte equality, case-sensitive, nothing else is special
      {"abc", "abc", true},
      {"abc", "Abc", false},
      {"abc", "abcd", false},
      {"", "", true},
      {"", "a", false},
      {"a?c", "abc", false},
      {"a?*", "a?x", true},
      {"a.*", "abc", false},
      {"[a]*", "[a]b", true},
      // bytes beyond ASCII are compared as bytes
      {"caf\xC3\xA9*", "caf\xC3\xA9s", true},
      {"*\xC3\xA9", "caf\xC3\xA9", true},
  };
  // The message names pattern and text, since a table failure would otherwise give only true
  // against false.
  for (const Case& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << "pattern " << c.pattern << " text " << c.text;
  }
}

// A text that keeps almost matching a middle piece: the answer must still be
// exact (a matcher that restarts wrongly after a partial match misses these).
TEST(GlobMatch, LongAlmostMatchingText) {
  // The piece is 201 bytes. In a text of plain "a" a try matches 200 of them before the "b" fails,
  // so nearly every start position is a long near miss.
  const std::string piece = std::string(200, 'a') + "b";
  const std::string pattern = "*" + piece + "*";
  std::string text(20000, 'a');
  // The text holds no "b" yet, so however far a try gets, the piece cannot be completed.
  EXPECT_FALSE(glob_match(pattern, text));
  // One "b" at the end creates exactly one occurrence. The text is now 20001 bytes long, so the
  // piece fits only at byte 19800, after a long run of failed tries.
  text += "b";
  EXPECT_TRUE(glob_match(pattern, text));
  // A pattern that does not end in "*" ties its last piece to the end of the text. The last byte
  // here is "b", so the added "c" cannot match.
  EXPECT_FALSE(glob_match(pattern + "c", text));
  // The same piece as a suffix: "a" takes the first byte, the last 201 bytes match the piece, and
  // the star takes what lies between.
  EXPECT_TRUE(glob_match("a*" + piece, text));
}

// ---------------------------------------------------------------- reading

TEST(ParseContract, ToleratesWhatItDoesNotUse) {
  // The whole contract is compared, so a gate, list or policy that the reader adds by mistake
  // fails a row just as a lost one does.
  struct Case {
    std::string name;
    std::string text;
    GovernanceContract expected;
  };
  // Shared by several rows as the reading of allowed_operations = ["update"], with its denials and
  // both policies left unset.
  Gate update_only;
  update_only.allowed_operations = {Operation::Update};

  std::vector<Case> cases;
  // The {} is a contract without defaults and without gates. That differs from one whose defaults
  // hold an empty Gate, which later rows expect when a [defaults] table exists but says nothing
  // usable.
  cases.push_back({"empty document", "", {}});
  cases.push_back({"top-level scalars and arrays are ignored", "title = \"x\"\nlist = [1, 2]\n", {}});
  {
    GovernanceContract c;
    c.defaults = update_only;
    cases.push_back({"defaults", "[defaults]\nallowed_operations = [\"update\"]\n", c});
  }
  {
    // Other spellings and non-strings are dropped; order and duplicates kept.
    GovernanceContract c;
    // The Gate has to exist before the next lines reach into it through the arrow.
    c.defaults = Gate{};
    // Of the eight values in the text, "Update", 1, "ADD", " add" and the nested ["add"] are
    // dropped, which leaves delete, add, delete. Spelling is matched exactly, without trimming or
    // case folding, and the list is not reduced to a set.
    c.defaults->allowed_operations = {Operation::Delete, Operation::Add, Operation::Delete};
    c.defaults->denied_operations = {Operation::Update};
    cases.push_back({"operation spellings",
                     "[defaults]\nallowed_operations = [\"delete\", \"Update\", 1, \"add\", \"ADD\", \" add\", "
                     "[\"add\"], \"delete\"]\ndenied_operations = [\"update\", true]\n",
                     c});
  }
  {
    GovernanceContract c;
    // The [defaults] table is there, so the gate is present; its operations value is a string and
    // not an array, so it contributes no operation, not even the one it spells.
    c.defaults = Gate{};
    cases.push_back({"operations not in an array", "[defaults]\nallowed_operations = \"update\"\n", c});
  }
  {
    // Gates by (section, name); quoted ids; non-table values inside a
    // section ignored; unknown sections kept.
    GovernanceContract c;
    // The slash belongs to the quoted TOML key, so "a/b" is one name and not a nested table.
    c.gates[{"variable", "a/b"}] = update_only;
    // The table alone creates the gate, although its one key is unknown. By contrast, stray = 1 in
    // the same section is no table and creates none.
    c.gates[{"variable", "plain"}] = Gate{};
    c.gates[{"custom_section", "x"}] = update_only;
    cases.push_back({"gates",
                     "[variable]\nstray = 1\n[variable.\"a/b\"]\nallowed_operations = [\"update\"]\n"
                     "[variable.plain]\nunknown = \"ignored\"\n"
                     "[custom_section.x]\nallowed_operations = [\"update\"]\n",
                     c});
  }
  {
    // A policy key of any value makes the policy present.
    GovernanceContract c;
    c.defaults = Gate{};
    // Presence matters even for a policy without lists: in the check tests a gate's empty
    // update_policy hides the one in [defaults].
    c.defaults->update_policy = Policy{};
    c.defaults->delete_policy = Policy{};
    cases.push_back({"policy key with a non-table value",
                     "[defaults]\nupdate_policy = 5\ndelete_policy = [\"x\"]\n", c});
  }
  {
    GovernanceContract c;
    c.gates[{"catalog", "c"}] = Gate{};
    Policy p;
    // The number and the inline table among the entries are dropped, and the two strings keep
    // their order.
    p.allowed_entries = Strings{"a", "b*"};
    // An empty array gives a list that is present and empty, whereas allowed_fields, whose value
    // is a string, stays unset. The two must not be confused: an empty allowlist denies every
    // entry, and a missing one denies none.
    p.denied_entries = Strings{};
    p.denied_fields = Strings{"x"};
    c.gates[{"catalog", "c"}].update_policy = p;
    cases.push_back({"policy lists",
                     "[catalog.c.update_policy]\nallowed_entries = [\"a\", 1, \"b*\", {k = \"v\"}]\n"
                     "denied_entries = []\nallowed_fields = \"name\"\ndenied_fields = [\"x\"]\nother = [\"y\"]\n",
                     c});
  }
  // The row's name is printed with a failure, as two unequal contracts alone would not say which
  // text was read.
  for (const Case& c : cases) {
    EXPECT_EQ(contract_of(c.text), c.expected) << c.name;
  }
}

// This order decides what a user sees: the ceiling check reports the first offending gate, so a
// change in how gates are sorted would change which message comes out.
TEST(ParseContract, GatesInSectionThenNameByteOrder) {
  // The headers are deliberately out of order and mix upper and lower case, so neither file order
  // nor a case-blind sort would give the expected list.
  const GovernanceContract c = contract_of(
      "[variable.b]\n[variable.B]\n[catalog.z]\n[variable.a]\n[\"Layer\".x]\n");
  std::vector<std::pair<std::string, std::string>> keys;
  // Collects the keys in the order the container yields them, since that order is what the test
  // pins.
  for (const auto& [key, gate] : c.gates) keys.emplace_back(key.section, key.name);
  // Byte order puts capitals first: "Layer" comes before "catalog", and "B" before "a".
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Layer", "x"}, {"catalog", "z"}, {"variable", "B"}, {"variable", "a"}, {"variable", "b"}};
  EXPECT_EQ(keys, expected);
  // A lookup needs section and name to match exactly, and a miss gives a null pointer. The last
  // line asks for "a" under catalog, where it does not exist, although variable has one.
  EXPECT_NE(c.gate("variable", "a"), nullptr);
  EXPECT_EQ(c.gate("variable", "A"), nullptr);
  EXPECT_EQ(c.gate("catalog", "a"), nullptr);
}

// The helpers can be handed a value of any TOML type, so a wrong type must come out as "nothing
// declared" and not as an error.
TEST(ParseContract, NonTableValueIsTheEmptyContract) {
  EXPECT_EQ(parse_contract(platform::toml::Value(std::string("x"))), GovernanceContract{});
  EXPECT_EQ(parse_policy(platform::toml::Value(std::int64_t{3})), Policy{});
  // A null pointer stands for a key that is not there. operations gives an empty list for it,
  // while string_list gives nullopt, which keeps a missing allowlist apart from an empty one.
  EXPECT_EQ(operations(nullptr), std::vector<Operation>{});
  EXPECT_EQ(string_list(nullptr), std::nullopt);
}

class ReadContract : public testing::Scratch {};

TEST_F(ReadContract, AnyProblemWithTheFileGrantsNothing) {
  // Most of the broken files below still contain this grant. A reader that salvaged the part
  // before or after the problem would therefore grant update, and the row would fail. The "not
  // UTF-8" row puts its bad byte inside a comment, and the "duplicate table" row declares
  // [defaults] twice, which TOML forbids.
  const std::string valid = "[defaults]\nallowed_operations = [\"update\"]\n";
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file at all
    bool grants_update;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false},
      {"valid", valid, true},
      {"not TOML", "[defaults\nallowed_operations = [\"update\"]\n", false},
      {"duplicate table", valid + valid, false},
      {"not UTF-8", "# \xFF\n" + valid, false},
      {"empty", "", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The file name is fixed, so each row needs a directory of its own; otherwise the file of an
    // earlier row would be read again.
    const std::filesystem::path root = dir() / ("p" + std::to_string(i));
    std::filesystem::create_directories(root);
    // write takes a path below dir(), so the root is made relative first, as in
    // "p1/governance.toml". The row without a file skips this step and leaves its directory empty.
    if (cases[i].file) write(root.lexically_relative(dir()) / "governance.toml", *cases[i].file);
    // The reader returns a plain contract and no error, so the only visible sign of a bad file is
    // a contract that grants nothing.
    const GovernanceContract c = read_governance_contract(root);
    EXPECT_EQ(c.grants("variable", "v", Operation::Update), cases[i].grants_update) << cases[i].name;
  }
}

TEST_F(ReadContract, OnlyARegularFileIsRead) {
  // A directory, and a FIFO that would block whoever opened it.
  std::filesystem::create_directories(dir() / "d" / "governance.toml");
  EXPECT_EQ(read_governance_contract(dir() / "d"), GovernanceContract{});
  std::filesystem::create_directories(dir() / "f");
  // Fatal on failure: without the FIFO there would be no file at all, and the next line would pass
  // without testing anything.
  ASSERT_EQ(::mkfifo((dir() / "f" / "governance.toml").c_str(), 0600), 0);
  EXPECT_EQ(read_governance_contract(dir() / "f"), GovernanceContract{});
}

// ---------------------------------------------------------------- check

TEST(Check, GrantRuleAndPolicies) {
  // entry and fields are what the policies look at, and either may be left out. The expected text
  // is the full message, so the rows also pin which part of a request gets the blame.
  struct Case {
    std::string name;
    std::string contract;
    std::string section;
    std::string entity;
    Operation operation;
    std::optional<std::string> entry;
    Strings fields;
    std::string error;  // "" when allowed
  };
  // The gate adds nothing of its own here and only takes update away from variable "a/b". Other
  // entities, and "a/b" in another section, keep the grant from [defaults].
  const std::string defaults_update_gate_denies =
      "[defaults]\nallowed_operations = [\"update\"]\n"
      "[variable.\"a/b\"]\ndenied_operations = [\"update\"]\n";
  // Both lists are present and empty, so an update that names an entry or a field is refused,
  // while one that names neither passes. Only update has a policy, so delete and add go through
  // with the same entry and field.
  const std::string empty_allowlist =
      "[defaults]\nallowed_operations = [\"update\", \"delete\", \"add\"]\n"
      "[defaults.update_policy]\nallowed_entries = []\nallowed_fields = []\n";
  // With a denylist alone, whatever it does not match is allowed: "prod" passes and "tmp1" is
  // caught by "tmp*".
  const std::string entry_denylist =
      "[catalog.c]\nallowed_operations = [\"update\"]\n"
      "[catalog.c.update_policy]\ndenied_entries = [\"tmp*\"]\n";
  // "price" stands in both field lists to show that the denial wins. The delete policy names
  // entries only, so deleting "old1" with the field "price" passes: the update policy's field
  // lists play no part in a delete.
  const std::string fields =
      "[catalog.c]\nallowed_operations = [\"update\", \"delete\"]\n"
      "[catalog.c.update_policy]\nallowed_fields = [\"name\", \"desc*\", \"price\"]\n"
      "denied_fields = [\"price\"]\n"
      "[catalog.c.delete_policy]\nallowed_entries = [\"old*\"]\n";
  // An empty policy table in the gate replaces the [defaults] policy as a whole; the two are not
  // merged. Entity "open" therefore accepts any entry, while "closed", which has no gate, falls
  // back to the empty allowlist.
  const std::string gate_hides_defaults_policy =
      "[defaults]\nallowed_operations = [\"update\"]\n"
      "[defaults.update_policy]\nallowed_entries = []\n"
      "[catalog.open]\nupdate_policy = {}\n";
  // An operation is granted when the gate or [defaults] allows it and neither denies it, so the
  // gate's delete is lost to the default denial. The gate "w*" is an entity literally called that
  // and does not cover "wx"; stars work only inside policy lists.
  const std::string gate_only =
      "[defaults]\ndenied_operations = [\"delete\"]\n"
      "[variable.v]\nallowed_operations = [\"update\", \"delete\"]\n"
      "[variable.\"w*\"]\nallowed_operations = [\"update\"]\n";

  const std::vector<Case> cases = {
      {"empty contract", "", "variable", "v", Operation::Update, std::nullopt, {},
       "governance denies update on variable.v: the base grants no such operation"},
      {"empty contract add", "", "catalog", "c", Operation::Add, "e", {},
       "governance denies add on catalog.c: the base grants no such operation"},
      {"gate denial beats defaults grant", defaults_update_gate_denies, "variable", "a/b", Operation::Update,
       std::nullopt, {}, "governance denies update on variable.a/b: the base grants no such operation"},
      {"defaults grant elsewhere", defaults_update_gate_denies, "variable", "c", Operation::Update, std::nullopt,
       {}, ""},
      {"defaults grant other sections too", defaults_update_gate_denies, "list", "a/b", Operation::Update,
       std::nullopt, {}, ""},
      {"operation not granted", defaults_update_gate_denies, "variable", "c", Operation::Delete, std::nullopt, {},
       "governance denies delete on variable.c: the base grants no such operation"},
      {"gate grant", gate_only, "variable", "v", Operation::Update, std::nullopt, {}, ""},
      {"defaults denial beats gate grant", gate_only, "variable", "v", Operation::Delete, std::nullopt, {},
       "governance denies delete on variable.v: the base grants no such operation"},
      {"gate names are not patterns", gate_only, "variable", "wx", Operation::Update, std::nullopt, {},
       "governance denies update on variable.wx: the base grants no such operation"},
      {"empty allowed_entries denies every entry", empty_allowlist, "catalog", "c", Operation::Update, "e1", {},
       "governance denies update of entry e1 on catalog.c"},
      {"no entry given, no entry check", empty_allowlist, "variable", "v", Operation::Update, std::nullopt, {}, ""},
      {"empty allowed_fields denies every field", empty_allowlist, "variable", "v", Operation::Update,
       std::nullopt, {"value"}, "governance denies update of field value on variable.v"},
      {"add ignores policies", empty_allowlist, "catalog", "c", Operation::Add, "e1", {"x"}, ""},
      {"delete has no policy here", empty_allowlist, "catalog", "c", Operation::Delete, "e1", {"x"}, ""},
      {"no allowlist, entry not denied", entry_denylist, "catalog", "c", Operation::Update, "prod", {}, ""},
      {"denied entry", entry_denylist, "catalog", "c", Operation::Update, "tmp1", {},
       "governance denies update of entry tmp1 on catalog.c"},
      {"allowed fields", fields, "catalog", "c", Operation::Update, "e", {"name", "description"}, ""},
      {"first offending field", fields, "catalog", "c", Operation::Update, "e",
       {"name", "size", "description", "other"}, "governance denies update of field size on catalog.c"},
      {"denial beats allowance", fields, "catalog", "c", Operation::Update, "e", {"price"},
       "governance denies update of field price on catalog.c"},
      {"delete uses the delete policy", fields, "catalog", "c", Operation::Delete, "new", {},
       "governance denies delete of entry new on catalog.c"},
      {"delete policy allows", fields, "catalog", "c", Operation::Delete, "old1", {"price"}, ""},
      {"gate policy hides defaults policy", gate_hides_defaults_policy, "catalog", "open", Operation::Update,
       "any", {}, ""},
      {"defaults policy where the gate has none", gate_hides_defaults_policy, "catalog", "closed",
       Operation::Update, "any", {}, "governance denies update of entry any on catalog.closed"},
      // A package's names are quoted escaped.
      {"hostile entity", "", "catalog", "c\n\x1b[31m", Operation::Update, std::nullopt, {},
       "governance denies update on catalog.c\\u{a}\\u{1b}[31m: the base grants no such operation"},
      {"hostile entry", empty_allowlist, "catalog", "c\x1b[31m", Operation::Update, "e\n\x1b[31m", {},
       "governance denies update of entry e\\u{a}\\u{1b}[31m on catalog.c\\u{1b}[31m"},
      {"hostile field", empty_allowlist, "variable", "v", Operation::Update, std::nullopt, {"f\n\x1b[31m"},
       "governance denies update of field f\\u{a}\\u{1b}[31m on variable.v"},
  };
  for (const Case& c : cases) {
    const GovernanceContract contract = contract_of(c.contract);
    // Keeps "no entry" apart from an entry, because without one the entry lists are not consulted.
    // The view borrows the row's string, which outlives the call.
    const std::optional<std::string_view> entry =
        c.entry ? std::optional<std::string_view>(*c.entry) : std::nullopt;
    EXPECT_EQ(outcome(contract.check(c.section, c.entity, c.operation, entry, c.fields)), c.error) << c.name;
  }
}

// These are the words quoted in the denial messages and the exact lower-case spellings that the
// contract's operation lists accept.
TEST(Check, OperationNames) {
  EXPECT_EQ(operation_name(Operation::Add), "add");
  EXPECT_EQ(operation_name(Operation::Update), "update");
  EXPECT_EQ(operation_name(Operation::Delete), "delete");
}

// ---------------------------------------------------------------- ceiling

TEST(CheckCeiling, Table) {
  struct Case {
    std::string name;
    std::string base;
    std::string overlay;
    // When false, the overlay's [defaults] are not measured against the base at all: a default
    // "add" over an empty base then passes.
    bool compare_defaults;
    // One offence is reported per call, so the rows pin the order of the search: gates by key, and
    // within a gate operations before policies, update before delete, entries before fields.
    std::string error;
  };
  // [defaults] both allows and denies delete, and the denial also reaches catalog.c, whose own
  // gate allows it. An overlay that allows delete there is thus over the ceiling.
  const std::string base_grants =
      "[defaults]\nallowed_operations = [\"update\", \"delete\"]\ndenied_operations = [\"delete\"]\n"
      "[catalog.c]\nallowed_operations = [\"update\", \"delete\"]\n"
      "[catalog.c.update_policy]\nallowed_entries = [\"p*\"]\n"
      "allowed_fields = [\"name\", \"desc*\"]\ndenied_fields = [\"secret\"]\n";
  // The base covers "q" and what "p*" matches, except "p1". The overlay may list "p2", but not
  // "p1", and not "p*", which would take "p1" in.
  const std::string base_with_denial =
      "[catalog.c]\nallowed_operations = [\"update\"]\n"
      "[catalog.c.update_policy]\nallowed_entries = [\"p*\", \"q\"]\ndenied_entries = [\"p1\"]\n";
  // Rows append the array text to this. Update is an operation their bases grant, so the outcome
  // rests on the policy lists alone.
  const std::string overlay_entries = "[catalog.c]\nallowed_operations = [\"update\"]\n"
                                      "[catalog.c.update_policy]\nallowed_entries = ";
  const std::string overlay_fields = "[catalog.c]\nallowed_operations = [\"update\"]\n"
                                     "[catalog.c.update_policy]\nallowed_fields = ";
  const std::string prefix = "governance grant exceeds the inherited ceiling: ";

  // In these rows a plain entry is tested like a real one against the base's lists: "px" passes
  // under "p*". A pattern with a star passes only where the base denies nothing in that list and
  // either lists the same pattern or has no allowlist. "desc*" thus fails although the base lists
  // it, because the base also denies "secret". An empty denylist counts as no denial.
  const std::vector<Case> cases = {
      {"same defaults", base_grants, "[defaults]\nallowed_operations = [\"update\"]\n", true, ""},
      {"default the base denies", base_grants, "[defaults]\nallowed_operations = [\"update\", \"delete\"]\n", true,
       prefix + "[defaults] allows delete but the base does not grant it as a default"},
      {"default beyond a base without defaults", "[catalog.c]\nallowed_operations = [\"add\"]\n",
       "[defaults]\nallowed_operations = [\"add\"]\n", true,
       prefix + "[defaults] allows add but the base does not grant it as a default"},
      {"defaults not compared", "", "[defaults]\nallowed_operations = [\"add\"]\n", false, ""},
      {"overlay default denials and policies not compared", "[defaults]\n",
       "[defaults]\ndenied_operations = [\"add\"]\n[defaults.update_policy]\nallowed_entries = [\"*\"]\n", true,
       ""},
      {"gate grant within the base", base_grants, "[catalog.c]\nallowed_operations = [\"update\", \"update\"]\n",
       true, ""},
      {"base gate grant undone by a base default denial", base_grants,
       "[catalog.c]\nallowed_operations = [\"update\", \"delete\"]\n", true,
       prefix + "catalog.c allows delete but the base does not grant it"},
      {"gate grant the base denies by default", base_grants,
       "[variable.v]\nallowed_operations = [\"update\", \"delete\"]\n", true,
       prefix + "variable.v allows delete but the base does not grant it"},
      {"gate grant the base lacks", "", "[list.l]\nallowed_operations = [\"add\"]\n", true,
       prefix + "list.l allows add but the base does not grant it"},
      {"undeclared entity not compared", "", "[variable.ghost]\nallowed_operations = [\"add\"]\n", true, ""},
      {"wildcard the base grants", base_grants, overlay_entries + "[\"p*\"]\n", true, ""},
      {"plain entry the base covers", base_grants, overlay_entries + "[\"px\"]\n", true, ""},
      {"plain entry the base does not cover", base_grants, overlay_entries + "[\"q\"]\n", true,
       prefix + "catalog.c update entries allowlist includes q, which the base does not grant"},
      {"wider wildcard", base_grants, overlay_entries + "[\"px\", \"*\"]\n", true,
       prefix + "catalog.c update entries allowlist includes *, which the base does not grant"},
      {"wildcard under a base denylist", base_with_denial, overlay_entries + "[\"p*\"]\n", true,
       prefix + "catalog.c update entries allowlist includes p*, which the base does not grant"},
      {"plain entry the base denies", base_with_denial, overlay_entries + "[\"q\", \"p1\"]\n", true,
       prefix + "catalog.c update entries allowlist includes p1, which the base does not grant"},
      {"plain entry beside a base denial", base_with_denial, overlay_entries + "[\"q\", \"p2\"]\n", true, ""},
      {"empty base allowlist holds no wildcard",
       "[catalog.c]\nallowed_operations = [\"update\"]\n[catalog.c.update_policy]\nallowed_entries = []\n",
       overlay_entries + "[\"*\"]\n", true,
       prefix + "catalog.c update entries allowlist includes *, which the base does not grant"},
      {"empty base denylist allows a wildcard",
       "[catalog.c]\nallowed_operations = [\"update\"]\n[catalog.c.update_policy]\ndenied_entries = []\n",
       overlay_entries + "[\"a*\"]\n", true, ""},
      {"fields against fields", base_grants, overlay_fields + "[\"name\", \"secret\"]\n", true,
       prefix + "catalog.c update fields allowlist includes secret, which the base does not grant"},
      {"field wildcard under a base field denylist", base_grants, overlay_fields + "[\"name\", \"desc*\"]\n", true,
       prefix + "catalog.c update fields allowlist includes desc*, which the base does not grant"},
      {"entries before fields", base_grants,
       overlay_entries + "[\"zz\"]\nallowed_fields = [\"zz\"]\n", true,
       prefix + "catalog.c update entries allowlist includes zz, which the base does not grant"},
      {"overlay denylists not compared", base_grants,
       overlay_entries + "[\"p1\"]\ndenied_entries = [\"*\"]\ndenied_fields = [\"*\"]\n", true, ""},
      {"base gate without that policy",
       "[catalog.c]\nallowed_operations = [\"update\", \"delete\"]\n",
       overlay_entries + "[\"*\"]\n", true, ""},
      {"base defaults policy plays no part",
       "[defaults]\nallowed_operations = [\"update\"]\n[defaults.update_policy]\nallowed_entries = []\n",
       overlay_entries + "[\"*\"]\n", true, ""},
      {"delete policies compared",
       "[catalog.c]\nallowed_operations = [\"delete\"]\n[catalog.c.delete_policy]\nallowed_entries = [\"old\"]\n",
       "[catalog.c.delete_policy]\nallowed_entries = [\"new\"]\n", true,
       prefix + "catalog.c delete entries allowlist includes new, which the base does not grant"},
      {"update before delete",
       "[catalog.c.update_policy]\nallowed_fields = []\n[catalog.c.delete_policy]\nallowed_entries = []\n",
       "[catalog.c.update_policy]\nallowed_fields = [\"f\"]\n[catalog.c.delete_policy]\nallowed_entries = "
       "[\"e\"]\n",
       true, prefix + "catalog.c update fields allowlist includes f, which the base does not grant"},
      {"gates in key order", "",
       "[variable.a]\nallowed_operations = [\"add\"]\n[catalog.z]\nallowed_operations = [\"delete\"]\n", true,
       prefix + "catalog.z allows delete but the base does not grant it"},
      {"operations before policies", base_grants,
       "[catalog.c]\nallowed_operations = [\"add\"]\n[catalog.c.update_policy]\nallowed_entries = [\"zz\"]\n",
       true, prefix + "catalog.c allows add but the base does not grant it"},
      // A package's keys and patterns are quoted escaped.
      {"hostile gate key", "", "[list.\"l\\n\\u001b[31m\"]\nallowed_operations = [\"add\"]\n", true,
       prefix + "list.l\\u{a}\\u{1b}[31m allows add but the base does not grant it"},
      {"hostile pattern", base_grants, overlay_entries + "[\"q\\n\\u001b[31m\"]\n", true,
       prefix + "catalog.c update entries allowlist includes q\\u{a}\\u{1b}[31m, which the base does not grant"},
  };
  // Gates for entities outside this set are skipped, which is why variable.ghost passes over an
  // empty base. The name with control bytes has to be listed, or the hostile gate row would be
  // skipped as well and report nothing. Its TOML text spells those bytes as escapes, and the
  // parser turns them into the bytes given here.
  const std::set<std::pair<std::string, std::string>> declared = {
      {"catalog", "c"}, {"catalog", "z"}, {"variable", "v"}, {"variable", "a"}, {"list", "l"},
      {"list", "l\n\x1b[31m"}};
  // The set is keyed by owning strings, so the views are copied for the lookup. It is captured by
  // reference and lives until the loop below has ended.
  const DeclaresFn declares = [&](std::string_view section, std::string_view name) {
    return declared.contains({std::string(section), std::string(name)});
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(GovernanceContract::check_ceiling(contract_of(c.base), contract_of(c.overlay), declares,
                                                        c.compare_defaults)),
              c.error)
        << c.name;
  }
}

}  // namespace
}  // namespace vesnar::source::governance
