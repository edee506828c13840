// Format assertions for "format": syntax checks of strings after the RFCs
// each format names. Every checker is linear in its input and never throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json_schema/json_schema.h"

namespace vesnar::platform::json_schema::formats {

using Checker = bool (*)(std::string_view text);

// The checker for a format name in a schema of `draft`, or nullptr for a
// format this validator does not know (unknown formats always pass).
// "hostname" follows the draft: RFC 1034 names up to draft 6, names with
// IDNA 2008 A-label rules from draft 7 on.
Checker find(std::string_view name, Draft draft);

bool is_date_time(std::string_view s);    // RFC 3339 date-time
bool is_date(std::string_view s);         // RFC 3339 full-date
bool is_time(std::string_view s);         // RFC 3339 full-time (offset required)
bool is_duration(std::string_view s);     // RFC 3339 appendix A duration
bool is_email(std::string_view s);        // RFC 5321 Mailbox
bool is_idn_email(std::string_view s);    // RFC 6531: as email, non-ASCII local part, IDNA 2008 domain
bool is_rfc1034_hostname(std::string_view s);  // RFC 1034 host name (digits may lead, RFC 1123)
bool is_hostname(std::string_view s);     // RFC 1123 host name with IDNA 2008 A-labels
bool is_idn_hostname(std::string_view s); // RFC 5890 internationalised host name
bool is_ipv4(std::string_view s);         // dotted quad, no leading zeros
bool is_ipv6(std::string_view s);         // RFC 4291 text forms, no zone
bool is_uri(std::string_view s);          // RFC 3986 URI (scheme required)
bool is_uri_reference(std::string_view s);
bool is_iri(std::string_view s);          // RFC 3987: as uri, non-ASCII allowed
bool is_iri_reference(std::string_view s);
bool is_uri_template(std::string_view s); // RFC 6570 expression brackets
bool is_uuid(std::string_view s);         // RFC 4122 text form
bool is_json_pointer(std::string_view s); // RFC 6901
bool is_relative_json_pointer(std::string_view s);
bool is_regex(std::string_view s);        // an ECMA-262 pattern, at most kMaxRegexCheckBytes

// Why `text` fails the check of the format `name` when a limit of the check,
// not the text's syntax, refused it: a "regex" text longer than
// kMaxRegexCheckBytes is "longer than the limit of 131,072 bytes of a
// \"regex\" check". Nothing for every other text and format.
std::optional<std::string> refused_by_limit(std::string_view name, std::string_view text);

}  // namespace vesnar::platform::json_schema::formats
