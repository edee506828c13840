// platform/json_schema: a JSON Schema validator that compiles a schema once
// into an immutable plan and then validates any number of instances.
//
// Drafts: 2020-12 (the default when a schema names none), 2019-09, 7, 6 and 4,
// detected per schema resource from "$schema". Keywords unknown to the draft
// are ignored. "pattern" and "patternProperties" run on RE2 (a literal or
// an anchored ASCII shape on simpler matchers), so matching is linear in
// the input; a pattern RE2 cannot run (look-around, back-references) fails
// the build.
//
// "format" is an annotation unless Options::set_assert_formats(true); then
// date-time, date, time, duration, email, idn-email, hostname, idn-hostname,
// ipv4, ipv6, uri, uri-reference, iri, iri-reference, uri-template, uuid,
// json-pointer, relative-json-pointer and regex are checked, and other
// formats pass. "hostname" follows the schema's draft: RFC 1034 names in
// drafts 4 and 6, and from draft 7 on also the IDNA 2008 rules for A-labels
// ("xn--" labels must decode to valid labels; "--" in the third and fourth
// places is reserved). idn-hostname and idn-email check IDNA 2008 with its
// contextual and Bidi rules (libidn2).
// "const", "enum" and "uniqueItems" compare numbers by value, as JSON Schema
// defines equality: 1 equals 1.0 here (unlike json::equal), and NaN equals
// nothing. "uniqueItems" reports the first equal pair by position ("items 3
// and 21 are equal": the smallest first index, then the smallest second),
// in time n log n for long arrays.
//
// References: "$ref", "$dynamicRef" and "$recursiveRef" resolve by RFC 3986
// against the base URI of the schema resource they sit in, whatever the
// scheme ("vesnar://", "urn:", "http://" ...). Nothing is ever retrieved: a
// reference reaches only the schema being built, the resources registered
// in the Options in advance, and the official meta-schemas, which are
// compiled in and registered before anything else (those of drafts 4, 6, 7,
// 2019-09 and 2020-12 and the vocabulary meta-schemas of the last two, under
// their own URIs, e.g. "https://json-schema.org/draft/2020-12/schema" and
// "http://json-schema.org/draft-07/schema#"). A document of the build that
// claims one of those URIs (the root's own "$id", a registered resource)
// wins over the bundled meta-schema, anchors included. Any other target
// fails the build with a message naming the URI.
//
// Limits (each fails softly):
//   - schemas nested deeper than kMaxSchemaDepth fail the build;
//   - a validation nesting deeper than kMaxEvaluationDepth (deep instances,
//     reference cycles that never descend into the instance) stops with an
//     error instead of exhausting the stack;
//   - a validation that evaluates more than kMaxEvaluationSteps schema nodes
//     (branches that multiply: anyOf of anyOf of ... over the same value)
//     stops with an error instead of running for ever; so does one whose
//     pattern searches would take it past them: each search is charged its
//     steps before it runs (kPatternStepsPerValidationStep), by its pattern
//     and the length of the text alone, and one the steps left cannot pay
//     for does not run;
//   - patterns longer than kMaxPatternBytes fail the build, and so do those
//     that would compile to more than kMaxPatternProgram instructions
//     ("... cannot be used: pattern would compile to more than the limit of
//     699,000 instructions ...").
//   - a "regex" format text longer than kMaxRegexCheckBytes fails its check
//     ("... is longer than the limit of 131,072 bytes of a \"regex\" check"):
//     a validator that asserts formats passes only what it has checked.
// A validation stopped by a limit is "invalid", with the limit as an error.
//
// Thread-safety: a built Validator is immutable; any number of threads may
// validate with one shared Validator at the same time without locking.
// Nothing here throws (allocation failure aside).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "platform/text/regex_allowance.h"

namespace vesnar::platform::json_schema {

using Value = vesnar::platform::json::Value;

inline constexpr std::size_t kMaxSchemaDepth = 256;
inline constexpr std::size_t kMaxEvaluationDepth = 512;
inline constexpr std::size_t kMaxEvaluationSteps = 20'000'000;
// A "pattern" or "patternProperties" search is charged to the validation's
// steps before it runs, by the steps platform/text/steps.h gives its
// pattern and the text's length, this many of them to one step of the
// validation: a schema node takes 11 to 25 ns, and RE2 at most 4 to 6 ns
// per search step on the slowest patterns with nothing cached
// (bench/json_schema.cpp), so a validation that spends its steps on
// searches takes about as long as one that spends them on schema nodes.
inline constexpr std::size_t kPatternStepsPerValidationStep = 2;
inline constexpr std::size_t kMaxPatternBytes = 16 * 1024;
// Longest text a "regex" format check reads (regex.h, is_ecma_syntax): the
// check takes up to some 60 ms at this length, on a loaded machine.
inline constexpr std::size_t kMaxRegexCheckBytes = 128 * 1024;
// Largest program a "pattern" may compile to, in RE2 instructions as
// estimated before compiling (platform/text/regex_size.h): what RE2 itself
// compiles under its default memory budget of 8 MiB (two thirds of it for
// the program, 8 bytes an instruction), so that every pattern RE2 would
// accept is built, and every one it would refuse after building up to that
// many instructions (for a good part of a second) is refused at once.
inline constexpr std::size_t kMaxPatternProgram = 699'000;

enum class Draft { k4, k6, k7, k2019_09, k2020_12 };

// The draft named by a "$schema" URI: the json-schema.org URIs of each draft,
// http or https, with or without a trailing "#". Anything else: nullopt.
std::optional<Draft> draft_from_uri(std::string_view uri);

// A failed build. `message` is the display text, for example
//   invalid schema at #/properties/age: "minimum" must be a number
//   unresolved reference "other.json" (resolved to "vesnar://catalogs/other.json")
//     at #/properties/x: no such resource is registered and nothing is retrieved
struct BuildError {
  std::string message;
  const std::string& display() const { return message; }
};

// A schema document to register before a build, with the draft its
// "$schema" names (none when it has no "$schema"; it then follows the draft
// of the build's Options).
class Resource {
 public:
  // Fails when "$schema" is present but is not a string naming a known draft.
  static std::expected<Resource, BuildError> make(Value document);
  // Takes the draft as given and ignores "$schema" at the root.
  static Resource with_draft(Value document, Draft draft);

  const Value& document() const { return *document_; }
  std::optional<Draft> draft() const { return draft_; }

 private:
  Resource(std::shared_ptr<const Value> document, std::optional<Draft> draft)
      : document_(std::move(document)), draft_(draft) {}
  friend class Validator;
  std::shared_ptr<const Value> document_;  // shared, never copied per build
  std::optional<Draft> draft_;
};

struct RegistryIndex;

// Resources indexed once (base URIs, anchors, drafts) for any number of
// builds to share: a build with a registry set does none of this work again,
// so building one validator per resource of a large set stays linear in the
// set. Immutable once made; any number of threads may build with one shared
// Registry at the same time. Validators do not refer to the registry after
// their build.
class Registry {
 public:
  // Indexes `resources` as a build indexes the resources registered in its
  // Options: in order, after the bundled meta-schemas, a later registration
  // under the same URI (trailing "#" ignored) replacing the earlier one,
  // those without "$schema" following `default_draft`. A resource that cannot
  // be indexed fails only the builds that refer to it.
  static std::shared_ptr<const Registry> make(std::vector<std::pair<std::string, Resource>> resources,
                                              Draft default_draft = Draft::k2020_12);

  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

 private:
  Registry(std::vector<std::pair<std::string, Resource>> resources, std::unique_ptr<const RegistryIndex> index);
  friend class Validator;
  std::vector<std::pair<std::string, Resource>> resources_;  // owns the documents the index points into
  std::unique_ptr<const RegistryIndex> index_;
};

class Options {
 public:
  // Turns "format" into an assertion (default: an annotation that never fails).
  Options& set_assert_formats(bool on);
  // The URI the root schema is retrieved from, for resolving its relative
  // references (default: none, so only its own "$id" or fragments resolve).
  Options& set_base_uri(std::string uri);
  // The draft of schemas and resources without "$schema" (default 2020-12).
  Options& set_default_draft(Draft draft);
  // Registers `resource` under `uri` (trailing "#" ignored). A later
  // registration under the same URI replaces the earlier one.
  Options& add_resource(std::string uri, Resource resource);
  // Makes the resources of `registry` reachable, as if registered before
  // every add_resource of these Options (those then win a shared URI).
  Options& set_registry(std::shared_ptr<const Registry> registry);
  // Compiles the schema's "pattern"s and "patternProperties" under
  // `allowance` (platform/text/regex_allowance.h), which other patterns
  // compiled with them (a package's) may share: a pattern it refuses fails
  // the build ("... cannot be used: pattern \"...\" would compile the
  // package's patterns to more than the limit of ... instructions in all
  // ..."). Default: none, every pattern compiled as it comes. The
  // allowance is spent from the build's thread.
  Options& set_pattern_allowance(std::shared_ptr<text::RegexAllowance> allowance);

  bool assert_formats() const { return assert_formats_; }
  const std::string& base_uri() const { return base_uri_; }
  Draft default_draft() const { return default_draft_; }
  const std::vector<std::pair<std::string, Resource>>& resources() const { return resources_; }
  const std::shared_ptr<const Registry>& registry() const { return registry_; }
  const std::shared_ptr<text::RegexAllowance>& pattern_allowance() const { return pattern_allowance_; }

 private:
  bool assert_formats_ = false;
  std::string base_uri_;
  Draft default_draft_ = Draft::k2020_12;
  std::vector<std::pair<std::string, Resource>> resources_;
  std::shared_ptr<const Registry> registry_;
  std::shared_ptr<text::RegexAllowance> pattern_allowance_;
};

// One violation.
struct ValidationError {
  std::string instance_location;  // JSON pointer into the instance ("" = root)
  std::string keyword_location;   // schema URI and pointer of the failing keyword
  std::string keyword;            // e.g. "required"
  std::string message;            // e.g. missing required property "name"

  // "#{instance_location}: {keyword}: {message}", for example
  //   #/address/zip: pattern: "12a" does not match the pattern "^[0-9]{5}$"
  //   #: required: missing required property "name"
  // Values in messages are cut to a short preview.
  std::string display() const;
};

struct Plan;

class Validator {
 public:
  // Compiles `schema` with `options` (move a large schema in: it is only
  // read during the build). Fails on an unknown "$schema", a keyword of the
  // wrong type or shape, a pattern RE2 cannot run, an unresolvable
  // reference, a "$ref" cycle that never reaches a keyword, or a schema past
  // the nesting cap.
  static std::expected<std::shared_ptr<const Validator>, BuildError> build(Value schema,
                                                                           const Options& options = {});

  // Whether `instance` is valid; stops at the first violation and builds no
  // message.
  bool is_valid(const Value& instance) const;
  // The first violation in the validator's walk of the schema (nullopt when
  // valid). The walk visits references, then "type", "const"/"enum", the
  // keywords of the instance's kind, applicators and "unevaluated*".
  std::optional<ValidationError> first_error(const Value& instance) const;
  // Every violation (empty when valid). Branches of "anyOf", "oneOf", "not",
  // "if" and "contains" report one error for the keyword, not their own.
  std::vector<ValidationError> errors(const Value& instance) const;

  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;
  ~Validator();

 private:
  explicit Validator(std::unique_ptr<const Plan> plan);
  std::unique_ptr<const Plan> plan_;
};

}  // namespace vesnar::platform::json_schema
