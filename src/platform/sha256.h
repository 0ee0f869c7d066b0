#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quorelwatch::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// FIPS 180-4 SHA-256 of the bytes. Never fails.
Sha256Digest sha256(std::string_view bytes);

}  // namespace quorelwatch::platform
