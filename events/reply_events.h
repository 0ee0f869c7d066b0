#pragma once

// quorelwatch-events' reading of the tool's replies, and the events that a run of replies makes:
// what changed since the last reply, in the words the program prints and hands to a hook.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorelwatch::events {

// One reply line, read as strictly as the protocol: the seven members, their kinds and values,
// and the shapes they come in.
struct Reply {
  std::int64_t seq = 0;
  std::string health;        // "ok", "unknown" or "unsupported"
  std::string input;         // "active", "inactive" or "unknown"
  std::string output;
  std::string topology;      // 64 hexadecimal digits, or empty
  std::string processEpoch;  // 64 hexadecimal digits, or empty
  std::string line;          // as the tool wrote it, without its line feed
};

// The longest line a reply can be; a longer one is no reply, whatever follows.
inline constexpr std::size_t kLongestReply = 4096;

// The reply to request `seq`, or none, with `why` saying in plain words what is wrong.
std::optional<Reply> readReply(std::string_view line, std::int64_t seq, std::string& why);

struct Event {
  std::string name;   // "health", "microphone", "speaker", "meeting-app", "devices", "restart"
  std::string state;  // "ok", "on", "off", "running", "none", "started", "ended", "changed", ...
};

// The kinds of event, in the one order in which a hook's QUORELWATCH_CHANGED lists them.
inline constexpr const char* kKinds[] = {"health",      "microphone", "speaker",
                                         "meeting-app", "devices",    "restart"};
inline constexpr std::size_t kKindCount = sizeof kKinds / sizeof kKinds[0];
// A set of kinds: bit i stands for kKinds[i].
using Kinds = unsigned;
inline constexpr Kinds kEveryKind = (1u << kKindCount) - 1;
// The bit of an event's kind; 0 for a name that is none.
Kinds kindOf(std::string_view name);
// The kinds of `kinds`, space-separated, in their order ("microphone speaker").
std::string kindList(Kinds kinds);
// A comma list of kinds ("microphone,speaker"), or none when it holds anything else.
std::optional<Kinds> parseKinds(std::string_view list);

// The state the replies have told so far, and what each new reply changes. "health" is compared
// with the previous reply; the other members mean something only in a complete reply, so they
// are compared with the last complete one, and they are held through incomplete replies: an
// "unknown" answer says the look failed, not that the microphone went off. "topology" is
// compared only within one tool: a new tool's counters start afresh.
class Tracker {
 public:
  // The events of this reply: on the first, the state as it is (each member that is known).
  std::vector<Event> take(const Reply& reply);
  // A new tool answers from now on.
  void newTool() { baseline_.reset(); }
  // Whether `reply` would change the state: its health, or in a complete reply after the first
  // complete one the microphone, the speaker or the meeting-app instances. The first reply, and
  // the first complete one, are the state as it is, not a change.
  bool wouldChange(const Reply& reply) const;

  // "on" or "off" as the last complete reply says of the meeting app's input and output;
  // "unknown" before the first complete reply.
  std::string microphone() const { return activity(true); }
  std::string speaker() const { return activity(false); }
  // "running" or "none" as the last complete reply says; "unknown" before the first.
  std::string meetingApp() const;
  // Whether any complete reply has come.
  bool known() const { return lastComplete_.has_value(); }
  // The last reply's health, "unknown" before the first.
  std::string health() const { return previous_ ? previous_->health : "unknown"; }
  const std::optional<Reply>& last() const { return previous_; }

 private:
  std::string activity(bool input) const;

  std::optional<Reply> previous_;
  std::optional<Reply> lastComplete_;
  std::optional<std::string> baseline_;
};

// The hold against blips (--hold): a reply that would change the state is taken only once the
// change has lasted the hold, as the replies show it (from the first reply that showed it to one
// that still shows it); a change that reverts sooner is never taken. A reply that changes
// nothing is taken at once (it may still tell devices changed), and so is every reply when the
// hold is 0.
class Hold {
 public:
  explicit Hold(double seconds)
      : hold_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds))) {}
  // Whether `tracker` takes `reply`, which came at `now`.
  bool take(const Tracker& tracker, const Reply& reply, std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::duration hold_;
  std::optional<Reply> held_;  // the change waiting out the hold, as its first reply showed it
  std::chrono::steady_clock::time_point since_{};
};

}  // namespace quorelwatch::events
