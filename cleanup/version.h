// The one place the tool's version is written down. The console banner, the
// version resource's numbers and its two version strings are all built from
// these macros; the manifest states the same version and a packaging test
// holds it to this file. Plain macros, because the resource compiler reads
// this header too.
#ifndef DUNMARRO_CLEANUP_VERSION_H_
#define DUNMARRO_CLEANUP_VERSION_H_

#define DUNMARRO_VERSION_MAJOR 1
#define DUNMARRO_VERSION_MINOR 0
#define DUNMARRO_VERSION_PATCH 0
#define DUNMARRO_VERSION_BUILD 0

#define DUNMARRO_STR_(x) #x
#define DUNMARRO_STR(x) DUNMARRO_STR_(x)
#define DUNMARRO_VERSION_JOINED(separator)       \
  DUNMARRO_STR(DUNMARRO_VERSION_MAJOR)           \
  separator DUNMARRO_STR(DUNMARRO_VERSION_MINOR) \
  separator DUNMARRO_STR(DUNMARRO_VERSION_PATCH) \
  separator DUNMARRO_STR(DUNMARRO_VERSION_BUILD)

// "1.0.0.0": the banner's form.
#define DUNMARRO_VERSION_DOTTED DUNMARRO_VERSION_JOINED(".")

// "1, 0, 0, 0": the form of the version resource's FileVersion and
// ProductVersion strings.
#define DUNMARRO_VERSION_COMMAS DUNMARRO_VERSION_JOINED(", ")

// The first banner line without its line feed; also the resource's Comments.
#define DUNMARRO_PURPOSE "This program is used to fix USB-ADSL modem setup issue."

#endif  // DUNMARRO_CLEANUP_VERSION_H_
