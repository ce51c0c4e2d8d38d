// Dunmarro.exe: removes the reboot marker that keeps the modem's setup
// program asking for a restart. Takes no arguments and reads no environment.
#include "cleanup/run.h"
#include "platform/win32_platform.h"

int main() {
  dunmarro::Win32Platform platform;
  return dunmarro::RunCleanup(platform);
}
