#ifndef DUNMARRO_CLEANUP_RUN_H_
#define DUNMARRO_CLEANUP_RUN_H_

#include "platform/platform.h"

namespace dunmarro {

// Appends the marker's name to the Windows directory held in `area`.
// `reported_length` is what the directory lookup returned. Returns false, and
// leaves the area alone, when the lookup failed or the directory is too long
// for the suffix to fit: probing whatever the area then holds could delete a
// file of that name somewhere else, or write past the area.
bool AppendMarkerName(char* area, unsigned reported_length);

// The whole tool: banner, bounded removal of the reboot marker, closing
// messages, key wait. Returns the process exit status, always 0.
int RunCleanup(Platform& platform);

}  // namespace dunmarro

#endif  // DUNMARRO_CLEANUP_RUN_H_
