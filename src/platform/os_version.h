/*
 * Holds a three-part version compared by major, then minor, then patch: 14.4.1 precedes 14.10.0.
 */
#pragma once

#include <compare>
#include <cstdint>

namespace quorelwatch::platform {

struct OsVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  friend auto operator<=>(const OsVersion&, const OsVersion&) = default;
};

}  // namespace quorelwatch::platform
