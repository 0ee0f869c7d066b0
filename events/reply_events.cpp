/*
 * Turns one line of the tool's output into a checked Reply, and a run of replies into events.
 * readReply splits the line with members, then checks names, kinds, sequence number and value
 * ranges, so a Reply it returns has a consistent shape that Tracker relies on without checking
 * again. Tracker compares each reply with the ones it keeps and returns what differs. Hold asks
 * the tracker's wouldChange and only answers yes or no: it doesn't pass the reply on, and a reply
 * it refuses must not reach Tracker::take, or the change is told early. The kind functions at the
 * end convert between event names and bits of a set.
 */
#include "events/reply_events.h"

#include <algorithm>
#include <utility>

namespace quorelwatch::events {
namespace {

// Only lower-case digits count: "AB..." is refused even at the right length.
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

// One member's value as the tool writes it: a string of letters and digits, or a whole number
// without a leading zero. The reply is compact JSON with nothing to escape, so a value that
// needs more is no reply.
struct Value {
  bool text = false;
  std::string_view chars;
};

// Expects digits only and doesn't check for them. At most 18 digits are taken, so the sum can't
// overflow 64 bits. "0" passes, "07" and an empty text don't.
std::optional<std::int64_t> wholeNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits[0] == '0')) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (const char c : digits) {
    value = value * 10 + (c - '0');
  }
  return value;
}

// The members of a compact JSON object of such values, or none when the line is not one.
bool members(std::string_view line, std::vector<std::pair<std::string_view, Value>>& out,
             std::string& why) {
  // The names and values put in `out` are views into `line`, so they are good only as long as its
  // characters are.
  std::size_t at = 0;
  // Past the end this gives a NUL, which matches none of the expected characters, so a line cut
  // short fails at the next check instead of being read beyond its end.
  const auto next = [&] { return at < line.size() ? line[at] : '\0'; };
  const auto span = [&](auto allowed) {
    const std::size_t start = at;
    while (at < line.size() && allowed(line[at])) {
      ++at;
    }
    return line.substr(start, at - start);
  };
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (next() != '{') {
    why = "not a JSON object";
    return false;
  }
  ++at;
  // Each round reads one "name":value pair. A name must follow both the brace and a comma, so "{}"
  // and a trailing comma are refused.
  for (;;) {
    if (next() != '"') {
      why = "not a compact JSON object";
      return false;
    }
    ++at;
    const std::string_view name = span(plain);
    if (next() != '"') {
      why = "not a compact JSON object";
      return false;
    }
    ++at;
    if (next() != ':') {
      why = "not a compact JSON object";
      return false;
    }
    ++at;
    Value value;
    if (next() == '"') {
      ++at;
      value.text = true;
      value.chars = span(plain);
      if (next() != '"') {
        why = "not a compact JSON object";
        return false;
      }
      ++at;
    } else {
      value.chars = span(digit);
      if (value.chars.empty()) {
        why = "not a compact JSON object";
        return false;
      }
    }
    for (const auto& [seen, ignored] : out) {
      if (seen == name) {
        why = "a member named twice";
        return false;
      }
    }
    out.emplace_back(name, value);
    if (next() == ',') {
      ++at;
      continue;
    }
    // The closing brace must be the line's last character. A number such as 12a also ends up
    // refused here, since its digits stop before the "a".
    if (next() == '}' && at + 1 == line.size()) {
      return true;
    }
    why = "not a compact JSON object";
    return false;
  }
}

}  // namespace

std::optional<Reply> readReply(std::string_view line, std::int64_t seq, std::string& why) {
  if (line.size() > kLongestReply) {
    why = "a line longer than a reply can be";
    return std::nullopt;
  }
  std::vector<std::pair<std::string_view, Value>> found;
  found.reserve(8);
  if (!members(line, found, why)) {
    return std::nullopt;
  }
  // The pointers stay valid because `found` no longer grows once members has filled it.
  const auto member = [&](std::string_view name) -> const Value* {
    for (const auto& [seen, value] : found) {
      if (seen == name) {
        return &value;
      }
    }
    return nullptr;
  };
  static const char* const kMembers[] = {"v",      "seq",      "health",      "input",
                                         "output", "topology", "processEpoch"};
  for (const char* name : kMembers) {
    if (member(name) == nullptr) {
      why = std::string("no member \"") + name + "\"";
      return std::nullopt;
    }
  }
  // All seven names are present and none is there twice, so any other count means a foreign
  // member.
  if (found.size() != 7) {
    why = "members other than the seven of a reply";
    return std::nullopt;
  }
  const Value* v = member("v");
  const Value* number = member("seq");
  // An empty result differs from 1 too, so "01" or an overlong number is refused by the same
  // comparison.
  if (v->text || wholeNumber(v->chars) != 1) {
    why = "\"v\" is not 1";
    return std::nullopt;
  }
  if (number->text || wholeNumber(number->chars) != seq) {
    why = "not the reply to request " + std::to_string(seq);
    return std::nullopt;
  }
  for (const char* name : {"health", "input", "output", "topology", "processEpoch"}) {
    if (!member(name)->text) {
      why = std::string("\"") + name + "\" is not a string";
      return std::nullopt;
    }
  }
  Reply out;
  out.seq = seq;
  out.health = member("health")->chars;
  out.input = member("input")->chars;
  out.output = member("output")->chars;
  out.topology = member("topology")->chars;
  out.processEpoch = member("processEpoch")->chars;
  out.line = std::string(line);
  const auto activity = [](const std::string& a) { return a == "active" || a == "inactive"; };
  if (out.health == "ok") {
    // Only processEpoch may be empty in a complete reply; Tracker reads that as no meeting app.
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
  // Set before the early return, so that a second "unknown" in a row makes no second health event.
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
    // From empty to a value is "started", from one value to another "changed", and from a value to
    // empty "ended".
    if (lastComplete_->processEpoch != reply.processEpoch) {
      events.push_back({"meeting-app", !present(reply)           ? "ended"
                                       : !present(*lastComplete_) ? "started"
                                                                  : "changed"});
    }
    // After newTool there is no baseline, so the new tool's first complete reply only sets one and
    // tells no device change.
    if (baseline_ && *baseline_ != reply.topology) {
      events.push_back({"devices", "changed"});
    }
  }
  lastComplete_ = reply;
  baseline_ = reply.topology;
  return events;
}

bool Tracker::wouldChange(const Reply& reply) const {
  if (!previous_) {
    return false;
  }
  // Must come before the health comparison: with "unknown" first and then "ok", health differs,
  // yet this is the first known state. It also guarantees that lastComplete_ is set where it is
  // read below.
  if (reply.health == "ok" && !lastComplete_) {
    return false;
  }
  if (previous_->health != reply.health) {
    return true;
  }
  return reply.health == "ok" &&
         (lastComplete_->input != reply.input || lastComplete_->output != reply.output ||
          lastComplete_->processEpoch != reply.processEpoch);
}

namespace {

// Whether two replies show the same state (what wouldChange compares).
bool sameState(const Reply& a, const Reply& b) {
  return a.health == b.health && a.input == b.input && a.output == b.output &&
         a.processEpoch == b.processEpoch;
}

}  // namespace

bool Hold::take(const Tracker& tracker, const Reply& reply,
                std::chrono::steady_clock::time_point now) {
  // A reply that shows the old state again also drops the waiting change, so its return later
  // starts a full hold.
  if (hold_.count() <= 0 || !tracker.wouldChange(reply)) {
    held_.reset();
    return true;
  }
  if (!held_ || !sameState(*held_, reply)) {
    held_ = reply;  // a change of its own: its hold starts now
    since_ = now;
  }
  // With a hold of 2 s, a change first seen at 10 s is refused at 11 s and taken at 12 s. If a
  // different change shows at 11 s, it waits until 13 s.
  if (now - since_ < hold_) {
    return false;
  }
  held_.reset();
  return true;
}

std::string Tracker::activity(bool input) const {
  if (!lastComplete_) {
    return "unknown";
  }
  return (input ? lastComplete_->input : lastComplete_->output) == "active" ? "on" : "off";
}

std::string Tracker::meetingApp() const {
  if (!lastComplete_) {
    return "unknown";
  }
  return lastComplete_->processEpoch.empty() ? "none" : "running";
}

Kinds kindOf(std::string_view name) {
  for (std::size_t i = 0; i < kKindCount; ++i) {
    if (name == kKinds[i]) {
      return 1u << i;
    }
  }
  return 0;
}

std::string kindList(Kinds kinds) {
  std::string list;
  for (std::size_t i = 0; i < kKindCount; ++i) {
    if ((kinds & (1u << i)) != 0) {
      list += (list.empty() ? "" : " ") + std::string(kKinds[i]);
    }
  }
  return list;
}

// "microphone,speaker" gives bits 2 and 4, so 6. An empty item, as in "health," or an empty list,
// matches no kind and refuses the whole list; a repeated kind does no harm.
std::optional<Kinds> parseKinds(std::string_view list) {
  Kinds kinds = 0;
  for (std::size_t start = 0;;) {
    // Without a further comma, find gives npos, and the minimum makes the last item end at the
    // list's end.
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const Kinds kind = kindOf(list.substr(start, comma - start));
    if (kind == 0) {
      return std::nullopt;
    }
    kinds |= kind;
    if (comma == list.size()) {
      return kinds;
    }
    start = comma + 1;
  }
}

}  // namespace quorelwatch::events
