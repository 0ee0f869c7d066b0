#include "events/reply_events.h"

#include <nlohmann/json.hpp>

namespace quorelwatch::events {
namespace {

bool isFingerprint(const std::string& text) {
  if (text.size() != 64) {
    return false;
  }
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Reply> readReply(std::string_view line, std::int64_t seq, std::string& why) {
  if (line.size() > kLongestReply) {
    why = "a line longer than a reply can be";
    return std::nullopt;
  }
  const nlohmann::json reply = nlohmann::json::parse(line, nullptr, false);
  if (!reply.is_object()) {
    why = "not a JSON object";
    return std::nullopt;
  }
  static const char* const kMembers[] = {"v",      "seq",      "health",      "input",
                                         "output", "topology", "processEpoch"};
  for (const char* member : kMembers) {
    if (!reply.contains(member)) {
      why = std::string("no member \"") + member + "\"";
      return std::nullopt;
    }
  }
  if (reply.size() != 7) {
    why = "members other than the seven of a reply";
    return std::nullopt;
  }
  const nlohmann::json& v = reply["v"];
  const nlohmann::json& number = reply["seq"];
  if (!v.is_number_integer() || v.get<std::int64_t>() != 1) {
    why = "\"v\" is not 1";
    return std::nullopt;
  }
  if (!number.is_number_integer() || number.get<std::int64_t>() != seq) {
    why = "not the reply to request " + std::to_string(seq);
    return std::nullopt;
  }
  for (const char* member : {"health", "input", "output", "topology", "processEpoch"}) {
    if (!reply[member].is_string()) {
      why = std::string("\"") + member + "\" is not a string";
      return std::nullopt;
    }
  }
  Reply out;
  out.seq = seq;
  out.health = reply["health"];
  out.input = reply["input"];
  out.output = reply["output"];
  out.topology = reply["topology"];
  out.processEpoch = reply["processEpoch"];
  out.line = std::string(line);
  const auto activity = [](const std::string& a) { return a == "active" || a == "inactive"; };
  if (out.health == "ok") {
    if (!activity(out.input) || !activity(out.output) || !isFingerprint(out.topology) ||
        !(out.processEpoch.empty() || isFingerprint(out.processEpoch))) {
      why = "a complete reply with members out of their ranges";
      return std::nullopt;
    }
  } else if (out.health == "unknown" || out.health == "unsupported") {
    if (out.input != "unknown" || out.output != "unknown" || !out.topology.empty() ||
        !out.processEpoch.empty()) {
      why = "an incomplete reply with other members than the defaults";
      return std::nullopt;
    }
  } else {
    why = "\"health\" is none of ok, unknown and unsupported";
    return std::nullopt;
  }
  return out;
}

std::vector<Event> Tracker::take(const Reply& reply) {
  std::vector<Event> events;
  if (!previous_ || previous_->health != reply.health) {
    events.push_back({"health", reply.health});
  }
  previous_ = reply;
  if (reply.health != "ok") {
    return events;
  }
  const auto on = [](const std::string& activity) { return activity == "active" ? "on" : "off"; };
  const auto present = [](const Reply& r) { return !r.processEpoch.empty(); };
  if (!lastComplete_) {
    events.push_back({"microphone", on(reply.input)});
    events.push_back({"speaker", on(reply.output)});
    events.push_back({"meeting-app", present(reply) ? "running" : "none"});
  } else {
    if (lastComplete_->input != reply.input) {
      events.push_back({"microphone", on(reply.input)});
    }
    if (lastComplete_->output != reply.output) {
      events.push_back({"speaker", on(reply.output)});
    }
    if (lastComplete_->processEpoch != reply.processEpoch) {
      events.push_back({"meeting-app", !present(reply)           ? "ended"
                                       : !present(*lastComplete_) ? "started"
                                                                  : "changed"});
    }
    if (baseline_ && *baseline_ != reply.topology) {
      events.push_back({"devices", "changed"});
    }
  }
  lastComplete_ = reply;
  baseline_ = reply.topology;
  return events;
}

std::string Tracker::activity(bool input) const {
  if (!previous_ || previous_->health != "ok") {
    return "unknown";
  }
  return (input ? previous_->input : previous_->output) == "active" ? "on" : "off";
}

}  // namespace quorelwatch::events
