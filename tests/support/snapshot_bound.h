#pragma once

// What one request to the built tool may cost, for the tests that drive it: on macOS a real look
// at CoreAudio and the application list, whose cost the macOS job measures before the tests
// (scripts/snapshot-cost times 100 real requests and prints the figure); elsewhere the
// stand-in's, which answers "unsupported" at once. Tests take their request counts and their
// bounds from it, never from the stand-in's speed alone.

namespace quorelwatch::testing {

#ifdef __APPLE__
inline constexpr double kSnapshotBoundSeconds = 0.020;
#else
inline constexpr double kSnapshotBoundSeconds = 0.002;
#endif

// How many requests fit `seconds` of a test's time, at the bound.
constexpr int requestsWithin(double seconds) {
  return static_cast<int>(seconds / kSnapshotBoundSeconds);
}

}  // namespace quorelwatch::testing
