// Everything the cleanup run knows before it starts: there is no
// configuration file, command line or environment to read.
#ifndef DUNMARRO_CLEANUP_SETTINGS_H_
#define DUNMARRO_CLEANUP_SETTINGS_H_

#include <cstddef>

#include "cleanup/version.h"

namespace dunmarro {

// The marker path lives in one fixed area of MAX_PATH bytes.
inline constexpr unsigned kPathAreaSize = 260;

// Appended to the Windows directory as it is: the backslash comes with it,
// even when the directory (a drive root) already ends in one.
inline constexpr char kMarkerSuffix[] = "\\GsiRbt.txt";

// Longest directory text that leaves room for the suffix and its NUL.
inline constexpr unsigned kMaxDirectoryLength =
    kPathAreaSize - static_cast<unsigned>(sizeof kMarkerSuffix);

inline constexpr int kAttemptBudget = 30;
inline constexpr unsigned kPauseMilliseconds = 1000;

// The seven console messages, in the order they are written.
inline constexpr const char* kOpeningMessages[] = {
    DUNMARRO_PURPOSE "\n",
    "The issue causes the setup program always request for rebooting system.\n",
    "** Please note this program need administrator permission!!**\n\n",
    "Application version is " DUNMARRO_VERSION_DOTTED "\n\n",
    "Program start\n",
};
inline constexpr const char* kClosingMessages[] = {
    "Program end\n",
    "Please press any key to continue ...\n",
};

}  // namespace dunmarro

#endif  // DUNMARRO_CLEANUP_SETTINGS_H_
