// sdk::uuid: the random ids that trace events and refresh events carry.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vesnar::sdk {

using Uuid = std::array<std::uint8_t, 16>;

// A random (version 4, RFC 4122 variant) UUID from the system's generator.
Uuid random_uuid_v4();

// The lower-case hyphenated 8-4-4-4-12 form.
std::string uuid_text(const Uuid& id);

}  // namespace vesnar::sdk
