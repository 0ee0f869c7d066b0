#pragma once

// The one message the program sends. Its seven members are fixed; only the values of the
// five state members change, and only to the values their types allow.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorelwatch {

enum class Health { unknown, unsupported, ok };
enum class Activity { unknown, active, inactive };

std::string_view text(Health health);
std::string_view text(Activity activity);

struct SnapshotReply {
  explicit SnapshotReply(std::int64_t sequence) : seq(sequence) {}

  std::int64_t v = 1;
  std::int64_t seq;
  Health health = Health::unknown;
  Activity input = Activity::unknown;
  Activity output = Activity::unknown;
  std::string topology;      // empty, or 64 lower-case hexadecimal digits
  std::string processEpoch;  // empty, or 64 lower-case hexadecimal digits

  friend bool operator==(const SnapshotReply&, const SnapshotReply&) = default;
};

// The reply as one compact JSON object, without the line feed; none when it cannot be encoded.
std::optional<std::string> encodeReply(const SnapshotReply& reply);

}  // namespace quorelwatch
