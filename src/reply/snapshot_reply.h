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

// Writes replies as compact JSON objects, the seven members in the order above, texts escaped
// as JSON requires. One buffer serves every reply.
class ReplyEncoder {
 public:
  // The reply as one JSON object followed by "\n", valid until the next call; none when a text
  // is not valid UTF-8.
  std::optional<std::string_view> encodeLine(const SnapshotReply& reply);

 private:
  std::string line_;
};

// The length of the leading bytes of `run` that a JSON string holds as they stand: no '"', no
// '\\', no control byte and nothing beyond ASCII.
std::size_t plainLength(std::string_view run);

// Appends `text` as a JSON string, as a reply line has its texts; false when it is not valid
// UTF-8. And a whole number as JSON writes it.
bool appendString(std::string& out, std::string_view text);
void appendInteger(std::string& out, std::int64_t value);

// One reply as a JSON object without the line feed; none when it cannot be encoded.
std::optional<std::string> encodeReply(const SnapshotReply& reply);

}  // namespace quorelwatch
