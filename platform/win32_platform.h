#ifndef DUNMARRO_PLATFORM_WIN32_PLATFORM_H_
#define DUNMARRO_PLATFORM_WIN32_PLATFORM_H_

#include "platform/platform.h"

namespace dunmarro {

// The platform operations on Win32, through the ANSI entry points and the C
// runtime's standard output. The only Windows code in the tool.
class Win32Platform final : public Platform {
 public:
  Win32Platform() = default;
  Win32Platform(const Win32Platform&) = delete;
  Win32Platform& operator=(const Win32Platform&) = delete;
  ~Win32Platform();

  unsigned WindowsDirectory(char* area, unsigned size) override;
  SearchHandle Probe(const char* path) override;
  void Delete(const char* path) override;
  void Pause(unsigned milliseconds) override;
  void Close(SearchHandle handle) override;
  void Write(const char* text) override;
  void WaitForKey() override;

 private:
  // The console input device, opened by the first key wait and kept open
  // for any later one: null until then, INVALID_HANDLE_VALUE when there is
  // no console to open.
  void* console_input_ = nullptr;
};

}  // namespace dunmarro

#endif  // DUNMARRO_PLATFORM_WIN32_PLATFORM_H_
