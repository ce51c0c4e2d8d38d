// The run's only way to reach the operating system.
//
// The cleanup run calls nothing of Windows directly: every effect it has goes
// through one of these seven operations. The real implementation lives in
// win32_platform.cpp; host tests drive the run with a fake that records each
// call and plays back whatever outcome a case needs.
#ifndef DUNMARRO_PLATFORM_PLATFORM_H_
#define DUNMARRO_PLATFORM_PLATFORM_H_

#include <cstdint>

namespace dunmarro {

// An open directory search, as returned by a probe that found the marker.
// The value is opaque to the run; it only hands it back to Close().
using SearchHandle = std::uintptr_t;

// What Probe() returns when no entry of that name exists (or the search
// failed for any other reason). Same bit pattern as INVALID_HANDLE_VALUE.
inline constexpr SearchHandle kNothingFound = ~SearchHandle{0};

class Platform {
 public:
  // Fills `area` (of `size` bytes) with the Windows directory's path, NUL
  // terminated, and returns its length in characters. Returns 0 on failure,
  // or a value of `size` or more when the path does not fit.
  virtual unsigned WindowsDirectory(char* area, unsigned size) = 0;

  // Looks for `path`. Returns an open search handle when an entry of that
  // name exists (file or directory), kNothingFound otherwise.
  virtual SearchHandle Probe(const char* path) = 0;

  // Tries to delete the file at `path`. Whether it worked is for the next
  // probe to tell, so nothing is returned.
  virtual void Delete(const char* path) = 0;

  // Blocks the calling thread for `milliseconds`.
  virtual void Pause(unsigned milliseconds) = 0;

  // Releases a handle that Probe() returned.
  virtual void Close(SearchHandle handle) = 0;

  // Writes `text` unchanged to standard output (text mode: each line feed
  // goes out as CR LF). Failures are not reported.
  virtual void Write(const char* text) = 0;

  // Returns after one key press on the console, or at once when there is no
  // console input to read.
  virtual void WaitForKey() = 0;

 protected:
  // Never deleted through this interface; keeping the destructor protected
  // and non-virtual keeps operator delete out of the executable.
  ~Platform() = default;
};

}  // namespace dunmarro

#endif  // DUNMARRO_PLATFORM_PLATFORM_H_
