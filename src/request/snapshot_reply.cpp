/*
 * Turns a reply into JSON text with nlohmann::json, after the text() overloads have put its enums
 * into words.
 */
#include "request/snapshot_reply.h"

#include <nlohmann/json.hpp>

namespace quorelwatch {

std::string_view text(Health health) {
  switch (health) {
    case Health::ok:
      return "ok";
    case Health::unsupported:
      return "unsupported";
    case Health::unknown:
      // A value outside the enumerators also ends up at the return below.
      break;
  }
  return "unknown";
}

std::string_view text(Activity activity) {
  switch (activity) {
    case Activity::active:
      return "active";
    case Activity::inactive:
      return "inactive";
    case Activity::unknown:
      break;
  }
  return "unknown";
}

std::optional<std::string> encodeReply(const SnapshotReply& reply) {
  try {
    // Each inner pair starts with a string, so the list becomes an object, not an array; its keys
    // are kept sorted, "health" first and "v" last.
    const nlohmann::json object = {
        {"v", reply.v},
        {"seq", reply.seq},
        {"health", text(reply.health)},
        {"input", text(reply.input)},
        {"output", text(reply.output)},
        {"topology", reply.topology},
        {"processEpoch", reply.processEpoch},
    };
    return object.dump();
  } catch (const std::exception&) {
    // Text that is not valid UTF-8, or no memory: the reply is dropped.
    return std::nullopt;
  }
}

}  // namespace quorelwatch
