// A Windows program that lets the tests start a program the way a user and
// the shell do, and see what the user sees:
//
//   console_helper launch here|detached RUNFILE [INPUTMODE] COMMANDLINE
//   console_helper launch window RUNFILE SCREENFILE POLL_MS [INPUTMODE] COMMANDLINE
//       Starts COMMANDLINE and keeps RUNFILE (rewritten atomically) saying
//           pid <process id>
//       and, once the process has ended, also
//           exit <exit status, hex>
//           microseconds <from the start of the process to its end>
//       then exits with that status. "window" gives the program a console
//       window of its own, as the shell does for a console program that is
//       double-clicked; "here" lets it share this process's console and
//       standard handles, as a program started from a console prompt does;
//       "detached" gives it this process's standard handles and no console
//       at all, as a service or a scheduled task would. The launcher's own
//       exit code carries only what the host system can pass on; RUNFILE has
//       the whole Windows status (0xC000013A, say).
//       "here" and "window" add the input mode of the program's console, as
//       it was before the start and as the program left it:
//           input-mode <hex>           input-mode-after <hex>
//       With INPUTMODE (hex), the console is set to that mode before the
//       start, so that a program that leaves it in another mode (the one a
//       new console starts in, say) is told apart from one that set it
//       back. A window's console comes into being with its first process,
//       so for "window" the launcher (which has none: Wine gives none to a
//       program started without a terminal) makes the console window
//       itself, titled as the program, as the shell's would be, and then
//       starts the program in it as "here". Meanwhile it keeps SCREENFILE
//       a copy of what the window shows, looking every POLL_MS
//       milliseconds and rewriting it (atomically) whenever it changes:
//           state running            or   state exited <exit status, hex>
//           cursor <column> <row>
//           |<row text>|              one line per visible row
//       The launcher stays in the console after the program has ended, so
//       the console keeps its last screen; that copy is written last, after
//       RUNFILE's, and the launcher exits.
//
//   console_helper inject PID passover|key|none ATTACH_MS QUEUE_MS POLL_MS
//       Attaches to the console of process PID (waiting at most ATTACH_MS
//       milliseconds for it to come into being) and writes
//       input records straight into its input queue: "passover", every kind
//       of event that is not a key press yielding a code (focus, mouse,
//       buffer size, menu, a key release, modifier and lock keys going
//       down); "key", one key press with a character; "none", nothing. Then
//       waits, for at most QUEUE_MS milliseconds, looking every POLL_MS,
//       until something has read the queue empty, and prints
//           written <records> left <records still queued>
//
//   console_helper record OUTFILE
//       Reads its own console's input with the input mode at 0, as the
//       tool's key wait does, and appends one line per event to OUTFILE:
//           key <down|up> <virtual key, hex> <character code>
//           mouse | focus | size | menu
//       after a first line "ready". Ends after the key press that types "q".
//
//   console_helper desktop
//       Has Wine bring up the desktop (its explorer, on this process's
//       display, or on none), prints "desktop ready", and then holds it
//       until it is ended. Windows' desktop is there before any program and
//       stays; Wine's comes with the first program that needs it and goes
//       with the last, so a test that opens console after console keeps one
//       with this, rather than have Wine make it anew for each.
//
// Every time limit is an argument: the tests hand over their own, each
// named where all their limits are.
//
// A test program only: nothing of it ships.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// How long the helper waits for a console, and how often it looks.
struct Patience {
  DWORD attach_ms;
  DWORD poll_ms;
};

int Usage() {
  std::fputs(
      "usage: console_helper launch here|detached RUNFILE [INPUTMODE] COMMANDLINE"
      " | launch window RUNFILE SCREENFILE POLL_MS [INPUTMODE] COMMANDLINE"
      " | inject PID passover|key|none ATTACH_MS QUEUE_MS POLL_MS | record OUTFILE"
      " | desktop\n",
      stderr);
  return 2;
}

// A whole decimal number (a process id, milliseconds), or false.
bool Number(const char* text, DWORD* value) {
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0') return false;
  *value = (DWORD)parsed;
  return true;
}

// Whether `limit_ms` milliseconds have not yet passed since `start`, a
// GetTickCount() (whose wrapping the unsigned difference survives).
bool Within(DWORD start, DWORD limit_ms) { return GetTickCount() - start < limit_ms; }

// Writes `text` to `path` through a file beside it and a rename, so that a
// reader never sees half of it.
bool WriteWhole(const char* path, const char* text, std::size_t size) {
  char temporary[MAX_PATH + 8];
  if (std::snprintf(temporary, sizeof temporary, "%s.tmp", path) >= (int)sizeof temporary) {
    return false;
  }
  std::FILE* file = std::fopen(temporary, "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(text, 1, size, file) == size;
  if (std::fclose(file) != 0 || !written) return false;
  return MoveFileExA(temporary, path, MOVEFILE_REPLACE_EXISTING) != FALSE;
}

// A console control event for the console the launcher shares with the
// program ends the program (its own handlers decide); the launcher stays to
// record how it ended.
BOOL WINAPI OutliveControlEvents(DWORD) { return TRUE; }

// CONIN$ or CONOUT$ of this process's console; `inherited` by the
// programs it starts, when asked.
HANDLE OpenConsole(const char* name, bool inherited = false) {
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, nullptr, inherited ? TRUE : FALSE};
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &attributes, OPEN_EXISTING, 0, nullptr);
}

// The input mode of this process's console as a run file's line, "NAME
// HEX" (nothing when it has none).
int InputMode(const char* name, char* text, std::size_t capacity) {
  HANDLE input = OpenConsole("CONIN$");
  if (input == INVALID_HANDLE_VALUE) return 0;
  DWORD mode = 0;
  const BOOL known = GetConsoleMode(input, &mode);
  CloseHandle(input);
  if (!known) return 0;
  return std::snprintf(text, capacity, "%s %08lx\n", name, mode);
}

// The program a command line starts, its first word without its quotes.
void ProgramOf(const char* command_line, char* program, std::size_t capacity) {
  const bool quoted = *command_line == '"';
  const char* from = command_line + (quoted ? 1 : 0);
  std::size_t length = 0;
  while (from[length] != '\0' && from[length] != (quoted ? '"' : ' ') && length + 1 < capacity) {
    ++length;
  }
  std::memcpy(program, from, length);
  program[length] = '\0';
}

// Sets this process's console to the input mode `text` (hex).
bool SetInputMode(const char* text) {
  char* end = nullptr;
  const unsigned long mode = std::strtoul(text, &end, 16);
  HANDLE input = OpenConsole("CONIN$");
  const bool set = end != text && *end == '\0' && input != INVALID_HANDLE_VALUE &&
                   SetConsoleMode(input, (DWORD)mode);
  if (!set)
    std::fprintf(stderr, "launch: cannot set the input mode %s (%lu)\n", text, GetLastError());
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  return set;
}

// The visible rows of the screen buffer, in the format described above.
// Returns the number of bytes put in `text`. The rows are read in one
// request, so that they are all of one moment.
std::size_t Snapshot(HANDLE output, const char* state, char* text, std::size_t capacity) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(output, &info)) {
    return (std::size_t)std::snprintf(text, capacity, "%s\nunreadable %lu\n", state,
                                      GetLastError());
  }
  std::size_t used = (std::size_t)std::snprintf(text, capacity, "%s\ncursor %d %d\n", state,
                                                info.dwCursorPosition.X,
                                                info.dwCursorPosition.Y - info.srWindow.Top);
  static char cells[32 * 1024];
  const DWORD width = (DWORD)info.dwSize.X;
  DWORD rows = (DWORD)(info.srWindow.Bottom - info.srWindow.Top + 1);
  if (width == 0) return used;
  if (width * rows > sizeof cells) rows = (DWORD)sizeof cells / width;
  DWORD read = 0;
  const COORD top = {0, info.srWindow.Top};
  if (!ReadConsoleOutputCharacterA(output, cells, width * rows, top, &read)) read = 0;
  for (DWORD row = 0; row < rows; ++row) {
    const char* cell = cells + row * width;
    DWORD length = row * width < read ? read - row * width : 0;
    if (length > width) length = width;
    while (length > 0 && cell[length - 1] == ' ') --length;
    if (used + length + 3 > capacity) break;
    text[used++] = '|';
    std::memcpy(text + used, cell, length);
    used += length;
    text[used++] = '|';
    text[used++] = '\n';
  }
  return used;
}

// Where a window's launcher keeps its copy of the screen, and how often it
// looks.
struct Watching {
  const char* screen_file;
  DWORD poll_ms;
};

// Keeps the screen file a copy of this process's console while `process`
// runs and until the copy of how it left the screen is written; calls
// `ended()` once, as soon as the process has ended (before that last copy).
// False when a file could not be written, or `ended()` failed.
template <typename Ended>
bool WatchScreen(HANDLE process, const Watching& watching, Ended ended) {
  bool over = false;
  // A watch that cannot go on still waits for the end and records it.
  auto give_up = [&]() {
    if (!over) {
      WaitForSingleObject(process, INFINITE);
      ended();
    }
    return false;
  };
  HANDLE output = OpenConsole("CONOUT$");
  if (output == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "launch: cannot open CONOUT$ to watch it (%lu)\n", GetLastError());
    return give_up();
  }
  // A copy is written only when two reads in a row agree: while the console
  // lays out its window it may move the buffer between two requests, and
  // such a moment is not what the window shows.
  static char current[64 * 1024], previous[64 * 1024], written[64 * 1024];
  std::size_t previous_size = 0, written_size = 0;
  char state[64] = "state running";
  for (;;) {
    if (!over && WaitForSingleObject(process, watching.poll_ms) == WAIT_OBJECT_0) {
      over = true;
      if (!ended()) return false;
      DWORD status = 0;
      GetExitCodeProcess(process, &status);
      std::snprintf(state, sizeof state, "state exited %08lx", status);
    }
    const std::size_t size = Snapshot(output, state, current, sizeof current);
    const bool settled = size == previous_size && std::memcmp(current, previous, size) == 0;
    if (settled && (size != written_size || std::memcmp(current, written, size) != 0)) {
      if (!WriteWhole(watching.screen_file, current, size)) {
        std::fprintf(stderr, "launch: cannot write %s\n", watching.screen_file);
        return give_up();
      }
      std::memcpy(written, current, size);
      written_size = size;
      if (over) return true;
    }
    std::memcpy(previous, current, size);
    previous_size = size;
  }
}

int Launch(const char* how, const char* run_file, char* command_line,
           const char* input_mode = nullptr, const Watching* watching = nullptr) {
  DWORD flags;
  if (std::strcmp(how, "here") == 0) {
    flags = 0;
  } else if (std::strcmp(how, "detached") == 0) {
    flags = DETACHED_PROCESS;
  } else {
    return Usage();
  }
  // A program started from a prompt, or with no console, gets the
  // launcher's standard handles, so that redirections hold.
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  if (flags == 0) SetConsoleCtrlHandler(OutliveControlEvents, TRUE);
  if (flags == 0 && input_mode != nullptr && !SetInputMode(input_mode)) return 2;
  char before[48] = "";
  if (flags == 0) InputMode("input-mode", before, sizeof before);
  LARGE_INTEGER frequency, started, ended;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&started);
  PROCESS_INFORMATION process;
  if (!CreateProcessA(nullptr, command_line, nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &startup, &process)) {
    std::fprintf(stderr, "launch: CreateProcess failed (%lu)\n", GetLastError());
    return 2;
  }
  char record[160];
  int length = std::snprintf(record, sizeof record, "pid %lu\n%s", process.dwProcessId, before);
  if (!WriteWhole(run_file, record, (std::size_t)length)) {
    std::fprintf(stderr, "launch: cannot write %s\n", run_file);
    TerminateProcess(process.hProcess, 2);
    return 2;
  }
  DWORD status = 0;
  // The run file's last record, as soon as the program has ended.
  auto record_the_end = [&]() {
    QueryPerformanceCounter(&ended);
    GetExitCodeProcess(process.hProcess, &status);
    const unsigned long long microseconds =
        (unsigned long long)(ended.QuadPart - started.QuadPart) * 1000000ull /
        (unsigned long long)frequency.QuadPart;
    char after[48] = "";
    if (flags == 0) InputMode("input-mode-after", after, sizeof after);
    length = std::snprintf(record, sizeof record, "pid %lu\n%sexit %08lx\nmicroseconds %llu\n%s",
                           process.dwProcessId, before, status, microseconds, after);
    if (!WriteWhole(run_file, record, (std::size_t)length)) {
      std::fprintf(stderr, "launch: cannot write %s\n", run_file);
      return false;
    }
    return true;
  };
  if (watching != nullptr) {
    if (!WatchScreen(process.hProcess, *watching, record_the_end)) return 2;
  } else {
    WaitForSingleObject(process.hProcess, INFINITE);
    if (!record_the_end()) return 2;
  }
  return (int)status;
}

// "window": a console window of the program's own, whose first process is
// this launcher, titled as the program and then shared with it, as "here".
int LaunchWindow(const char* run_file, const Watching& watching, char* command_line,
                 const char* input_mode) {
  // Started without a terminal, Wine gives the launcher no console; started
  // by a Wine desktop's shell, it may have been given one already, which
  // is not the program's.
  FreeConsole();
  if (!AllocConsole()) {
    std::fprintf(stderr, "launch: no console window (%lu)\n", GetLastError());
    return 2;
  }
  char program[MAX_PATH];
  ProgramOf(command_line, program, sizeof program);
  SetConsoleTitleA(program);
  // The program's standard handles are the console's, as a double-clicked
  // program's are; this launcher's own messages still go where they went
  // before (the runtime took its stderr's handle at the start).
  HANDLE input = OpenConsole("CONIN$", true);
  HANDLE output = OpenConsole("CONOUT$", true);
  if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "launch: the new console cannot be opened (%lu)\n", GetLastError());
    return 2;
  }
  SetStdHandle(STD_INPUT_HANDLE, input);
  SetStdHandle(STD_OUTPUT_HANDLE, output);
  SetStdHandle(STD_ERROR_HANDLE, output);
  return Launch("here", run_file, command_line, input_mode, &watching);
}

// Attaches this process, which has no console of its own, to the console of
// `pid`, waiting for that console to come into being.
bool AttachTo(DWORD pid, const Patience& patience) {
  FreeConsole();
  const DWORD start = GetTickCount();
  for (;;) {
    if (AttachConsole(pid)) return true;
    if (!Within(start, patience.attach_ms)) break;
    Sleep(patience.poll_ms);
  }
  std::fprintf(stderr, "cannot attach to the console of process %lu within %lu ms (%lu)\n", pid,
               patience.attach_ms, GetLastError());
  return false;
}

// A function of user32, which only the modes that need it load (inject for
// the keyboard's scan codes, desktop for the desktop itself): in Wine a
// process that loads user32 joins a window station and a desktop as it
// starts, which nearly doubled what a launch cost. Without it the helper
// cannot do what it was asked, and ends saying so.
template <typename Function>
Function User32(const char* name) {
  const HMODULE user32 = LoadLibraryA("user32.dll");
  const FARPROC found = user32 == nullptr ? nullptr : GetProcAddress(user32, name);
  if (found == nullptr) {
    std::fprintf(stderr, "no %s in user32 (%lu)\n", name, GetLastError());
    std::exit(2);
  }
  // Through void (*)(), the one function type any other converts to.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

INPUT_RECORD Key(bool down, WORD virtual_key, char character, DWORD control_state = 0) {
  INPUT_RECORD record;
  std::memset(&record, 0, sizeof record);
  record.EventType = KEY_EVENT;
  record.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
  record.Event.KeyEvent.wRepeatCount = 1;
  record.Event.KeyEvent.wVirtualKeyCode = virtual_key;
  typedef UINT(WINAPI * MapVirtualKeyFunction)(UINT, UINT);
  static const auto map_virtual_key = User32<MapVirtualKeyFunction>("MapVirtualKeyA");
  record.Event.KeyEvent.wVirtualScanCode = (WORD)map_virtual_key(virtual_key, 0);
  record.Event.KeyEvent.uChar.AsciiChar = character;
  record.Event.KeyEvent.dwControlKeyState = control_state;
  return record;
}

int Inject(DWORD pid, const char* set, const Patience& patience, DWORD queue_ms) {
  INPUT_RECORD records[16];
  std::memset(records, 0, sizeof records);
  DWORD count = 0;
  if (std::strcmp(set, "passover") == 0) {
    records[count].EventType = FOCUS_EVENT;
    records[count++].Event.FocusEvent.bSetFocus = TRUE;
    records[count].EventType = MOUSE_EVENT;
    records[count].Event.MouseEvent.dwMousePosition = {3, 2};
    records[count++].Event.MouseEvent.dwButtonState = FROM_LEFT_1ST_BUTTON_PRESSED;
    records[count].EventType = MOUSE_EVENT;
    records[count].Event.MouseEvent.dwMousePosition = {4, 2};
    records[count++].Event.MouseEvent.dwEventFlags = MOUSE_MOVED;
    records[count].EventType = WINDOW_BUFFER_SIZE_EVENT;
    records[count++].Event.WindowBufferSizeEvent.dwSize = {80, 150};
    records[count].EventType = MENU_EVENT;
    records[count++].Event.MenuEvent.dwCommandId = 0x100;
    records[count].EventType = FOCUS_EVENT;
    records[count++].Event.FocusEvent.bSetFocus = FALSE;
    records[count++] = Key(false, 'A', 'a');  // a release, with its character
    records[count++] = Key(true, VK_SHIFT, 0, SHIFT_PRESSED);
    records[count++] = Key(true, VK_CONTROL, 0, LEFT_CTRL_PRESSED);
    records[count++] = Key(true, VK_MENU, 0, LEFT_ALT_PRESSED);
    records[count++] = Key(true, VK_CAPITAL, 0, CAPSLOCK_ON);
  } else if (std::strcmp(set, "key") == 0) {
    records[count++] = Key(true, 'K', 'k');
  } else if (std::strcmp(set, "none") != 0) {
    return Usage();
  }

  if (!AttachTo(pid, patience)) return 2;
  HANDLE input = OpenConsole("CONIN$");
  if (input == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "inject: cannot open CONIN$ (%lu)\n", GetLastError());
    return 2;
  }
  DWORD written = 0;
  if (count > 0 && !WriteConsoleInputA(input, records, count, &written)) {
    std::fprintf(stderr, "inject: WriteConsoleInput failed (%lu)\n", GetLastError());
    return 2;
  }
  DWORD left = 0;
  const DWORD start = GetTickCount();
  for (;;) {
    if (!GetNumberOfConsoleInputEvents(input, &left) || left == 0) break;
    if (!Within(start, queue_ms)) break;
    Sleep(patience.poll_ms);
  }
  std::printf("written %lu left %lu\n", written, left);
  return written == count ? 0 : 1;
}

const char* EventName(WORD type) {
  switch (type) {
    case MOUSE_EVENT:
      return "mouse";
    case FOCUS_EVENT:
      return "focus";
    case WINDOW_BUFFER_SIZE_EVENT:
      return "size";
    case MENU_EVENT:
      return "menu";
    default:
      return "other";
  }
}

int Record(const char* out_file) {
  HANDLE input = OpenConsole("CONIN$");
  if (input == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "record: no console input (%lu)\n", GetLastError());
    return 2;
  }
  SetConsoleMode(input, 0);
  std::FILE* out = std::fopen(out_file, "w");
  if (out == nullptr) return 2;
  std::fputs("ready\n", out);
  std::fflush(out);
  for (;;) {
    INPUT_RECORD record;
    DWORD read = 0;
    if (!ReadConsoleInputA(input, &record, 1, &read) || read == 0) break;
    switch (record.EventType) {
      case KEY_EVENT: {
        const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
        std::fprintf(out, "key %s %02x %u\n", key.bKeyDown ? "down" : "up", key.wVirtualKeyCode,
                     (unsigned)(unsigned char)key.uChar.AsciiChar);
        std::fflush(out);
        if (key.bKeyDown && key.uChar.AsciiChar == 'q') return std::fclose(out) == 0 ? 0 : 2;
        break;
      }
      default:
        std::fprintf(out, "%s\n", EventName(record.EventType));
        break;
    }
    std::fflush(out);
  }
  std::fclose(out);
  return 2;
}

int Desktop() {
  typedef HWND(WINAPI * GetDesktopWindowFunction)();
  const auto get_desktop_window = User32<GetDesktopWindowFunction>("GetDesktopWindow");
  if (get_desktop_window() == nullptr) {
    std::fprintf(stderr, "desktop: no desktop window (%lu)\n", GetLastError());
    return 2;
  }
  std::puts("desktop ready");
  std::fflush(stdout);
  for (;;) Sleep(INFINITE);
}

}  // namespace

int main(int argc, char** argv) {
  // The rest of the command line, as it came, is the program's: the last
  // argument, whole.
  DWORD pid{}, queue_ms{};
  Patience patience{};
  Watching watching{};
  if ((argc == 7 || argc == 8) && std::strcmp(argv[1], "launch") == 0 &&
      std::strcmp(argv[2], "window") == 0 && Number(argv[5], &watching.poll_ms)) {
    watching.screen_file = argv[4];
    return LaunchWindow(argv[3], watching, argv[argc - 1], argc == 8 ? argv[6] : nullptr);
  }
  if (argc == 5 && std::strcmp(argv[1], "launch") == 0) return Launch(argv[2], argv[3], argv[4]);
  if (argc == 6 && std::strcmp(argv[1], "launch") == 0) {
    return Launch(argv[2], argv[3], argv[5], argv[4]);
  }
  // Each is set from its argument before it is used.
  if (argc == 7 && std::strcmp(argv[1], "inject") == 0 && Number(argv[2], &pid) &&
      Number(argv[4], &patience.attach_ms) && Number(argv[5], &queue_ms) &&
      Number(argv[6], &patience.poll_ms)) {
    return Inject(pid, argv[3], patience, queue_ms);
  }
  if (argc == 3 && std::strcmp(argv[1], "record") == 0) return Record(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "desktop") == 0) return Desktop();
  return Usage();
}
