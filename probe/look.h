#pragma once

// One look at an audio system and its running applications, as the tool would take it, with
// what the snapshot found on its way and what the probe read besides for display.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/platform.h"

namespace quorelwatch::probe {

// Starts up as the tool does on `platform` (the same listeners, no others), lets `beforeSnapshot`
// move a simulated world on, takes one snapshot of request 1 and reads what it shows. The
// document's form is the one `--json` prints; quorelwatch-probe(1) gives it.
nlohmann::json look(platform::Platform& platform,
                    const std::string& source,
                    const std::function<void()>& beforeSnapshot = {});

// The document for people: one section a topic, the reply line last.
std::string render(const nlohmann::json& look);

}  // namespace quorelwatch::probe
