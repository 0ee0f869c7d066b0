#pragma once

#include <string>
#include <vector>

namespace quorelwatch {

// An order-independent fingerprint of a list of texts: SHA-256 of the texts sorted by byte
// order and joined with "|", as 64 lower-case hexadecimal digits. Duplicates count, and nothing
// is escaped. Never fails; the list is left as it is.
std::string digest(const std::vector<std::string>& texts);

}  // namespace quorelwatch
