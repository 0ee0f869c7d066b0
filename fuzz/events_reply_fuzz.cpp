// quorelwatch-events' reading of reply lines: whatever a tool writes, the reader gives a reply
// or a reason, never more; a reply it takes is one the protocol allows, the events of a run of
// replies are the ones its rules name, in the states they name, and the state it holds is the
// last complete reply's, through every incomplete one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "events/reply_events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorelwatch::events;
  static const std::set<std::string> kEvents = {"health", "microphone", "speaker",
                                                "meeting-app", "devices"};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Tracker tracker;
  std::optional<Reply> lastComplete;
  std::int64_t seq = 0;
  std::size_t start = 0;
  // Each line is the reply to the next request, or not.
  while (start <= text.size()) {
    const std::size_t lf = text.find('\n', start);
    const std::string_view line =
        text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    std::string why;
    const auto reply = readReply(line, ++seq, why);
    if (reply) {
      if (!why.empty() || reply->seq != seq || reply->line != line) {
        std::abort();
      }
      const bool complete = reply->health == "ok";
      if (complete != (reply->topology.size() == 64)) {
        std::abort();
      }
      for (const Event& event : tracker.take(*reply)) {
        if (kEvents.count(event.name) == 0 || kindOf(event.name) == 0 || event.state.empty() ||
            (event.name != "health" && !complete)) {
          std::abort();
        }
      }
      if (complete) {
        lastComplete = reply;
      }
      const auto held = [&](const std::string& activity) {
        return !lastComplete ? "unknown" : activity == "active" ? "on" : "off";
      };
      if (tracker.microphone() != held(lastComplete ? lastComplete->input : "") ||
          tracker.speaker() != held(lastComplete ? lastComplete->output : "") ||
          tracker.meetingApp() != (!lastComplete                          ? "unknown"
                                   : lastComplete->processEpoch.empty() ? "none"
                                                                        : "running") ||
          tracker.health() != reply->health) {
        std::abort();
      }
    } else if (why.empty()) {
      std::abort();
    }
    if (lf == std::string_view::npos) {
      break;
    }
    start = lf + 1;
  }
  return 0;
}
