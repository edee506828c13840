// A package's file names and the texts inside its documents (keys, ids,
// reference targets, paths into documents) are its own text: every message of
// a lint run that quotes one writes the characters that start a line, drive a
// terminal or turn the order of the text around escaped, while the locations
// keep the real paths for callers that open the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lint/source/discover.h"
#include "lint_run.h"
#include "platform/text/utf8.h"

namespace {

using namespace vesnar::testing::builtins::prelude;
namespace text = vesnar::platform::text;

struct NameCase {
  const char* name;
  std::string raw;    // put into every file name below
  std::string shown;  // how a message writes it
};

// The hostile characters, and ordinary ones that messages keep as they are.
std::vector<NameCase> name_cases() {
  return {
      {"escape", "\x1b[31m", "\\u{1b}[31m"},
      {"carriage return", "\r", "\\u{d}"},
      {"line feed", "\n", "\\u{a}"},
      {"right-to-left override", "\u202E", "\\u{202e}"},
      {"right-to-left mark", "\u200F", "\\u{200f}"},
      {"line separator", "\u2028", "\\u{2028}"},
      {"byte order mark", "\uFEFF", "\\u{feff}"},
      {"capital letter", "Q", "Q"},
      {"letter with accent", "\u00E9", "\u00E9"},
  };
}

// The first character of the text that a message must not hold raw, or
// nothing.
std::optional<char32_t> raw_character(const std::string& message) {
  for (std::size_t at = 0; at < message.size();) {
    const text::Decoded decoded = text::decode_utf8(message, at);
    if (!decoded.valid || text::must_escape(decoded.scalar)) return decoded.scalar;
    at += decoded.length;
  }
  return std::nullopt;
}

// The text as a CEL, JSON or TOML string literal writes it, every character
// escaped.
std::string cel_escaped(const std::string& raw) {
  std::string out;
  for (std::size_t at = 0; at < raw.size();) {
    const text::Decoded decoded = text::decode_utf8(raw, at);
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(decoded.scalar));
    at += decoded.length;
  }
  return out;
}

constexpr const char* kVariable = "schema_version = 1\ntype = \"string\"\n[resolve]\ndefault = \"a\"\n";
constexpr const char* kLayer = "schema_version = 1\nunit = \"context.user_id\"\nbuckets = 100\n[[allocation]]\n"
                               "id = \"exp\"\narm = [{ name = \"a\", buckets = \"0-9\" }]\n";

// A variable with one rule whose condition reads the variable named
// (written as a CEL string literal).
std::string with_rule_reading(const std::string& literal) {
  return std::string(kVariable) + "[[resolve.rule]]\nwhen = 'variables[\"" + literal +
         "\"] == \"b\"'\nvalue = \"b\"\n";
}

// Every kind of document named with `raw`, each in a way that draws a
// finding quoting the name.
void write_package(const PackageDir& pkg, const std::string& raw) {
  pkg.write("vesnar-package.toml", "schema_version = 1\n");
  pkg.write("variables/a" + raw + ".toml", kVariable);
  pkg.write("variables/n" + raw + ".txt", "unclaimed\n");
  pkg.symlink("nowhere.toml", "variables/u" + raw + ".toml");
  pkg.write("variables/p" + raw + ".toml", with_rule_reading("q"));
  pkg.write("variables/q.toml", with_rule_reading("p" + cel_escaped(raw)));
  pkg.write("lists/b" + raw + ".toml", "members = = 1\n");
  pkg.write("layers/l" + raw + ".toml", kLayer);
  pkg.write("layers/m.toml", kLayer);
  pkg.write("model/catalogs/k.schema.json", "{\"type\": \"object\", \"required\": [\"name\"]}\n");
  pkg.write("data/catalogs/k/e" + raw + ".toml", "price = 1\n");
  pkg.write("model/catalogs/k/o" + raw + ".schema.json", "{}\n");
  pkg.write("model/catalogs/j" + raw + ".schema.json", "{\n");
  pkg.write("model/context/c" + raw + ".schema.json", "{\"type\": \"object\"}\n");
  pkg.write("model/context/x.schema.json", "{\"type\": \"object\", \"required\": [\"name\"]}\n");
  pkg.write("model/context/x-samples/s" + raw + ".json", "[]\n");
  pkg.write("model/context/x-samples/t" + raw + ".json", "{}\n");
  pkg.write("lint/r" + raw + ".lua", "function register(lint) end\n");
  pkg.write("lint/f" + raw + ".lua", "function register(lint) end end\n");
  pkg.symlink("nowhere.lua", "lint/d" + raw + ".lua");
}

// Every message and related message of the findings; each is checked to
// hold no character that must be escaped.
std::vector<std::string> checked_messages(const std::vector<LintDiagnostic>& found) {
  std::vector<std::string> messages;
  for (const auto& diagnostic : found) {
    messages.push_back(diagnostic.message);
    for (const auto& related : diagnostic.related) messages.push_back(related.message);
  }
  for (const std::string& message : messages) {
    const auto raw = raw_character(message);
    EXPECT_FALSE(raw) << fmt::format("U+{:04X} in: {}", static_cast<unsigned>(raw.value_or(0)), message);
  }
  return messages;
}

// Each start stands at the start of one of the messages.
void expect_starts(const std::vector<std::string>& messages, const std::vector<std::string>& starts) {
  for (const std::string& start : starts) {
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [&](const std::string& m) { return m.starts_with(start); }))
        << start << "\n in:\n" << fmt::format("{}", fmt::join(messages, "\n"));
  }
}

TEST(FileNamesInMessages, AreEscapedWhereverALintRunQuotesThem) {
  for (const NameCase& item : name_cases()) {
    SCOPED_TRACE(item.name);
    PackageDir pkg;
    write_package(pkg, item.raw);
    const auto found = lint_to_policy(pkg.root);
    const std::vector<std::string> messages = checked_messages(found);

    // Each place that quotes a name, with the name as a message writes it.
    const std::string& s = item.shown;
    const std::vector<std::string> quoted = {
        "variable id must be snake_case: a" + s,
        "list id must be snake_case: ",  // the parse failure below is the list's only finding
        "layer id must be snake_case: l" + s,
        "catalog id must be snake_case: k/o" + s,
        "catalog entry id must be snake_case: e" + s,
        "evaluation context id must be snake_case: c" + s,
        "evaluation context sample id must be snake_case: s" + s,
        "no vesnar entity claims this file: variables/n" + s + ".txt",
        "failed to read variables/u" + s + ".toml: ",
        "failed to parse lists/b" + s + ".toml: ",
        "failed to parse model/catalogs/j" + s + ".schema.json: ",
        "allocation id is already declared in layer l" + s + ": exp",
        "catalog id k/o" + s + " is a path prefix collision: catalog k shares its",
        "catalog value e" + s + " does not match schema: ",
        "evaluation context sample s" + s + " must be a JSON object",
        "evaluation context sample t" + s + " does not match x schema: ",
        "variable participates in a reference cycle with: p" + s + ", q",
        "cycle reference: p" + s + " -> q",
        "cycle reference: q -> p" + s,
        "custom lint file registers no handlers: lint/r" + s + ".lua",
        "failed to read custom lint lint/d" + s + ".lua: ",
    };
    for (const std::string& start : quoted) {
      const bool list_name = start.starts_with("list id");
      const bool present = std::any_of(messages.begin(), messages.end(),
                                       [&](const std::string& m) { return m.starts_with(start); });
      // A list that did not parse has no id to judge.
      EXPECT_EQ(present, !list_name) << start;
    }

    // The location keeps the path as it is on disk.
    const auto parse_failure = std::find_if(found.begin(), found.end(), [&](const LintDiagnostic& d) {
      return d.message.starts_with("failed to parse lists/b");
    });
    ASSERT_NE(parse_failure, found.end());
    EXPECT_EQ(parse_failure->location.path, "lists/b" + item.raw + ".toml");
  }
}

// Documents that hold the text (written as string escapes) where a finding
// quotes it: schema property names, "x-vesnar-ref" targets, entry values
// that refer to catalogs, evaluation context samples and governance keys.
void write_texts_package(const PackageDir& pkg, const std::string& raw) {
  const std::string e = cel_escaped(raw);
  pkg.write("vesnar-package.toml", "schema_version = 1\n");
  pkg.write("lists/l.toml", "schema_version = 1\ntype = \"string\"\nmembers = [\"a\"]\n");
  pkg.write("model/catalogs/k.schema.json",
            "{\"type\": \"object\", \"properties\": {"
            "\"p" + e + "\": {\"x-vesnar-ref\": \"catalog=z" + e + "\"}, "
            "\"q" + e + "\": {\"x-vesnar-ref\": \"list=y" + e + "\"}, "
            "\"b" + e + "\": {\"x-vesnar-ref\": \"catalog:w" + e + "\"}, "
            "\"r" + e + "\": {\"x-vesnar-ref\": true}, "
            "\"c" + e + "\": {\"x-vesnar-ref\": \"catalog=k\"}, "
            "\"t" + e + "\": {\"x-vesnar-ref\": \"list=l\"}, "
            "\"m" + e + "\": {\"type\": \"string\"}, "
            "\"w" + e + "\": {\"type\": \"string\", \"x-vesnar-ui\": {\"widget\": \"d" + e + "\"}}, "
            "\"v" + e + "\": {\"type\": \"string\", \"x-vesnar-ui\": {\"widget\": \"color\", \"p" + e +
                "\": 1}}}}\n");
  pkg.write("data/catalogs/k/e.toml", "name = \"e\"\n");
  pkg.write("data/catalogs/k/f.toml",
            "\"r" + e + "\" = { catalog = \"k\", entry = \"n" + e + "\" }\n"
            "\"c" + e + "\" = \"v" + e + "\"\n"
            "\"t" + e + "\" = \"z" + e + "\"\n"
            "\"m" + e + "\" = 1\n");
  pkg.write("data/catalogs/k/g.toml",
            "\"r" + e + "\" = { catalog = \"u" + e + "\", entry = \"e\" }\n"
            "\"c" + e + "\" = \"e#x" + e + "\"\n");
  pkg.write("data/catalogs/k/h.toml",
            "\"r" + e + "\" = { catalog = \"k\", entry = \"e\", pointer = \"/x" + e + "\" }\n"
            "\"c" + e + "\" = \"e#/y" + e + "\"\n");
  pkg.write("model/context/x.schema.json",
            "{\"type\": \"object\", \"properties\": {"
            "\"q" + e + "\": {\"x-vesnar-ref\": \"list=y" + e + "\"}, "
            "\"t" + e + "\": {\"x-vesnar-ref\": \"list=l\"}, "
            "\"m" + e + "\": {\"type\": \"string\"}}}\n");
  pkg.write("model/context/x-samples/s.json", "{\"t" + e + "\": \"z" + e + "\", \"m" + e + "\": 1}\n");
  const std::string head = "schema_version = 1\ntype = ";
  pkg.write("variables/va.toml", head + "\"catalog=k\"\n[resolve]\ndefault = \"v" + e + "\"\n");
  pkg.write("variables/vb.toml", head + "\"catalog=z" + e + "\"\n[resolve]\ndefault = \"e\"\n");
  pkg.write("variables/vc.toml", head + "\"string\"\n[resolve]\ndefault = \"a\"\n[[resolve.rule]]\n"
                                 "when = 'variables[\"q" + e + "\"] == \"b\"'\nvalue = \"b\"\n");
  // A type's text is trimmed, so the text stands inside it.
  pkg.write("variables/vh.toml", head + "\"string\"\n[resolve]\ndefault = \"a\"\n[[resolve.rule]]\n"
                                 "when = 'context[\"x" + e + "\"] in lists[\"y" + e + "\"]'\nvalue = \"b\"\n");
  pkg.write("variables/vi.toml", head + "\"string\"\n[resolve]\ndefault = \"a\"\n[[resolve.rule]]\n"
                                 "when = 'env[\"e" + e + "\"] == \"b\"'\nvalue = \"b\"\n");
  pkg.write("variables/vd.toml", head + "\"t" + e + "u\"\n[resolve]\ndefault = \"a\"\n");
  pkg.write("variables/ve.toml", head + "\"catalog=k\"\n[resolve]\nmethod = \"query\"\nfrom = \"z" + e +
                                 "\"\ndefault = \"e\"\n");
  pkg.write("variables/vf.toml", head + "\"catalog=k\"\n[resolve]\nmethod = \"query\"\nfrom = \"k\"\n"
                                 "sort = \"entry.name\"\norder = \"o" + e + "\"\ndefault = \"e\"\n");
  pkg.write("variables/vg.toml", head + "\"string\"\n[resolve]\nmethod = \"allocation\"\nallocation = \"a" + e +
                                 "\"\ndefault = \"x\"\n");
  pkg.write("lists/lt.toml", "schema_version = 1\ntype = \"t" + e + "\"\nmembers = [\"a\"]\n");
  const std::string layer = "schema_version = 1\nunit = \"context.user_id\"\nbuckets = 100\n[[allocation]]\n"
                            "id = \"x" + e + "\"\n";
  pkg.write("layers/la.toml", layer + "arm = [{ name = \"n" + e + "\", buckets = \"0-9\" }, { name = \"n" + e +
                                  "\", buckets = \"b" + e + "\" }]\n");
  pkg.write("layers/lb.toml", layer + "arm = [{ name = \"a\", buckets = \"0-9\" }]\n");
  pkg.write("governance.toml",
            "\"o" + e + "\" = 1\n"
            "[catalog.\"k" + e + "\"]\nallowed_operations = [\"d" + e + "\"]\n\"u" + e + "\" = 1\n"
            "[catalog.k]\nallowed_operations = [\"update\"]\nupdate_policy = { allowed_fields = [\"g" + e +
                "\"] }\n");
}

TEST(DocumentTextsInMessages, AreEscapedWhereverALintRunQuotesThem) {
  for (const NameCase& item : name_cases()) {
    SCOPED_TRACE(item.name);
    PackageDir pkg;
    write_texts_package(pkg, item.raw);
    const std::vector<std::string> messages = checked_messages(lint_to_policy(pkg.root));

    const std::string& s = item.shown;
    const std::vector<std::string> quoted = {
        "x-vesnar-ref references unknown catalog z" + s + " at $/properties/p" + s,
        "x-vesnar-ref references unknown list y" + s + " at $/properties/q" + s,
        "x-vesnar-ref binder is `=` now: write catalog=w" + s + " at $/properties/b" + s,
        "$.r" + s + " references unknown k entry: n" + s,
        "$.c" + s + " references unknown k entry: v" + s,
        "$.t" + s + " is not a member of list l: ",
        "catalog value f does not match schema: #/m" + s + ": type: ",
        "$.r" + s + " references unknown catalog: u" + s,
        "$.c" + s + " references invalid JSON Pointer: x" + s,
        "$.r" + s + " references missing path /x" + s + " in k entry: e",
        "$.c" + s + " references missing path /y" + s + " in k entry: e",
        "x-vesnar-ref references unknown list y" + s + " at $/properties/q" + s,
        "evaluation context sample s field $.t" + s + " is not a member of list l: ",
        "evaluation context sample s does not match x schema: #/m" + s + ": type: ",
        "governance blocks are keyed [<kind>.<id>] with kind one of catalog, list, variable, evaluation_context, or "
        "layer, or the top-level [defaults] block: o" + s,
        "governance block names an unknown target: catalog.k" + s,
        "governance operations are add, update, and delete: d" + s,
        "governance block catalog.k" + s + " declares an unknown key: u" + s,
        "governance update_policy names a field the catalog.k schema does not declare: g" + s,
        "unknown ui widget d" + s + " at #/properties/w" + s + "; known widgets: ",
        "unknown x-vesnar-ui parameter p" + s + " for widget color at #/properties/v" + s,
        "resolve default references unknown catalog value: v" + s,
        "variable references unknown catalog: z" + s,
        "rule references unknown variable: q" + s,
        "variable declares unknown type: t" + s + "u",
        "expression references unknown list: y" + s,
        "expression references unknown env member: env.e" + s,
        "query from references unknown catalog: z" + s,
        "query order must be asc or desc, not o" + s,
        "variable references unknown allocation: a" + s,
        "list declares unsupported member type: t" + s,
        "allocation id is already declared in layer la: x" + s,
        "arm name is duplicated in the allocation: n" + s,
        "arm buckets must be \"<start>-<end>\" or \"<bucket>\": b" + s,
    };
    expect_starts(messages, quoted);

    // Context paths are judged only in a package whose earlier stages are
    // clean.
    PackageDir clean;
    copy_fixture(clean, "context_paths");
    clean.write("variables/vh.toml", "schema_version = 1\ntype = \"string\"\n[resolve]\ndefault = \"a\"\n"
                                     "[[resolve.rule]]\nwhen = 'context[\"x" + cel_escaped(item.raw) +
                                         "\"] == \"b\"'\nvalue = \"b\"\n");
    expect_starts(checked_messages(lint_to_policy(clean.root)),
                  {"rule references undeclared context path: context.x" + s});
  }
}

// A listing that fails ends the run with an error naming the directory; the
// directory is named after a catalog, so its name is the package's too.
TEST(FileNamesInMessages, AreEscapedInAFailedListing) {
  for (const NameCase& item : name_cases()) {
    SCOPED_TRACE(item.name);
    const auto error = vesnar::lint::source::discover::listing_error(
        "/pkg/data/catalogs/q" + item.raw, vesnar::lint::source::discover::ListingFailure{"path escapes package", false});
    EXPECT_EQ(error.message, "failed to read /pkg/data/catalogs/q" + item.shown + ": path escapes package");
  }
  // A name that is not UTF-8 shows U+FFFD for the bad byte, as every path in
  // a message does (the package discovery walk fails through here too).
  const auto error = vesnar::lint::source::discover::listing_error(
      "/pkg/variables/q\xFF\u200F", vesnar::lint::source::discover::ListingFailure{"Input/output error (os error 5)"});
  EXPECT_EQ(error.message, "failed to read /pkg/variables/q\uFFFD\\u{200f}: Input/output error (os error 5)");
}

}  // namespace
