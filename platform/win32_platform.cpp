#include "platform/win32_platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

#include "platform/key_event.h"

namespace dunmarro {
namespace {

InputEvent Translate(const INPUT_RECORD& record) {
  InputEvent event;
  switch (record.EventType) {
    case KEY_EVENT:
      event.kind = EventKind::kKey;
      event.key_down = record.Event.KeyEvent.bKeyDown != FALSE;
      event.character = static_cast<unsigned char>(record.Event.KeyEvent.uChar.AsciiChar);
      event.virtual_key = record.Event.KeyEvent.wVirtualKeyCode;
      break;
    case MOUSE_EVENT:
      event.kind = EventKind::kMouse;
      break;
    case WINDOW_BUFFER_SIZE_EVENT:
      event.kind = EventKind::kWindowSize;
      break;
    case MENU_EVENT:
      event.kind = EventKind::kMenu;
      break;
    case FOCUS_EVENT:
      event.kind = EventKind::kFocus;
      break;
    default:
      break;
  }
  return event;
}

}  // namespace

Win32Platform::~Win32Platform() {
  if (console_input_ != nullptr && console_input_ != INVALID_HANDLE_VALUE) {
    CloseHandle(console_input_);
  }
}

unsigned Win32Platform::WindowsDirectory(char* area, unsigned size) {
  return GetWindowsDirectoryA(area, size);
}

SearchHandle Win32Platform::Probe(const char* path) {
  // The record is filled by the search but never read: only whether an
  // entry of that name exists matters.
  WIN32_FIND_DATAA found;
  return reinterpret_cast<SearchHandle>(FindFirstFileA(path, &found));
}

void Win32Platform::Delete(const char* path) { DeleteFileA(path); }

void Win32Platform::Pause(unsigned milliseconds) { Sleep(milliseconds); }

void Win32Platform::Close(SearchHandle handle) { FindClose(reinterpret_cast<HANDLE>(handle)); }

void Win32Platform::Write(const char* text) {
  // On a console the runtime writes each call out before it returns; to a
  // file or pipe it holds everything until the normal exit flushes it.
  // msvcrt's own printf: MinGW's replacement, which its C++ headers would
  // select, adds tens of kilobytes for nothing this text needs.
  __ms_printf("%s", text);
}

void Win32Platform::WaitForKey() {
  // The key comes from the console itself, not from standard input, so a
  // redirected input does not end the wait by accident.
  if (console_input_ == nullptr) {
    console_input_ =
        CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  }
  HANDLE input = console_input_;
  if (input == INVALID_HANDLE_VALUE) return;

  // Raw mode: no echo, no Enter needed, and Ctrl+C arrives as a key instead
  // of ending the process.
  DWORD saved_mode = 0;
  GetConsoleMode(input, &saved_mode);
  SetConsoleMode(input, 0);

  for (;;) {
    INPUT_RECORD record;
    DWORD read = 0;
    if (!ReadConsoleInputA(input, &record, 1, &read) || read == 0) break;
    if (EndsKeyWait(Translate(record))) break;
  }

  SetConsoleMode(input, saved_mode);
}

}  // namespace dunmarro
