#include "cleanup/run.h"

#include <cstring>

#include "cleanup/settings.h"

namespace dunmarro {
namespace {

// Deletes the marker until a probe no longer finds it or the budget is spent.
// Each attempt keeps the probe's handle open across the delete and the pause
// and closes it only before the next probe, so every handle is closed exactly
// once and none is left open when the loop ends.
void RemoveMarker(Platform& platform, const char* path) {
  SearchHandle found = platform.Probe(path);
  for (int attempts = 0; found != kNothingFound; ++attempts) {
    if (attempts == kAttemptBudget) {
      platform.Close(found);
      return;
    }
    platform.Delete(path);
    platform.Pause(kPauseMilliseconds);
    platform.Close(found);
    found = platform.Probe(path);
  }
}

}  // namespace

bool AppendMarkerName(char* area, unsigned reported_length) {
  if (reported_length == 0 || reported_length > kMaxDirectoryLength) {
    return false;
  }
  // The text ends at its first NUL, which a well-behaved lookup puts at
  // `reported_length`; look no further than the suffix leaves room for.
  void* end = std::memchr(area, '\0', kMaxDirectoryLength + 1);
  if (end == nullptr) {
    return false;
  }
  std::memcpy(end, kMarkerSuffix, sizeof kMarkerSuffix);
  return true;
}

int RunCleanup(Platform& platform) {
  for (const char* message : kOpeningMessages) {
    platform.Write(message);
  }

  char marker_path[kPathAreaSize] = {};
  const unsigned length = platform.WindowsDirectory(marker_path, kPathAreaSize);
  if (AppendMarkerName(marker_path, length)) {
    RemoveMarker(platform, marker_path);
  }

  for (const char* message : kClosingMessages) {
    platform.Write(message);
  }
  platform.WaitForKey();
  return 0;
}

}  // namespace dunmarro
