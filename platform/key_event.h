// Which console input events end the key wait.
//
// Kept free of Windows headers so that the host tests can check the decision
// against a table of events. The Win32 key wait translates each INPUT_RECORD
// into an InputEvent and stops at the first one for which EndsKeyWait() holds.
#ifndef DUNMARRO_PLATFORM_KEY_EVENT_H_
#define DUNMARRO_PLATFORM_KEY_EVENT_H_

#include <cstdint>

namespace dunmarro {

enum class EventKind : std::uint8_t { kKey, kMouse, kWindowSize, kMenu, kFocus, kOther };

// Windows virtual-key codes of the keys that matter to the decision. The
// values are the platform's own, so a key event's code passes through as is.
namespace vk {
inline constexpr std::uint16_t kShift = 0x10, kControl = 0x11, kMenu = 0x12;
inline constexpr std::uint16_t kPause = 0x13, kCapital = 0x14, kEscape = 0x1B;
inline constexpr std::uint16_t kPrior = 0x21, kNext = 0x22, kEnd = 0x23, kHome = 0x24;
inline constexpr std::uint16_t kLeft = 0x25, kUp = 0x26, kRight = 0x27, kDown = 0x28;
inline constexpr std::uint16_t kInsert = 0x2D, kDelete = 0x2E;
inline constexpr std::uint16_t kLWin = 0x5B, kRWin = 0x5C, kApps = 0x5D;
inline constexpr std::uint16_t kF1 = 0x70, kF12 = 0x7B;
inline constexpr std::uint16_t kNumLock = 0x90, kScroll = 0x91;
inline constexpr std::uint16_t kLShift = 0xA0, kRMenu = 0xA5;
}  // namespace vk

struct InputEvent {
  EventKind kind = EventKind::kOther;
  bool key_down = false;
  // The 8-bit character the key types, 0 when it types none.
  unsigned char character = 0;
  std::uint16_t virtual_key = 0;
};

// True for a key press that yields a key code: a non-zero character (Ctrl+C
// included, as character 3; Esc even when the console leaves its character
// out), or, for a key that types nothing, one of the keys with a PC extended
// code (F1 to F12, the cursor and editing keys).
// Key releases, modifier and lock keys pressed alone, and every event that is
// not a key are passed over.
bool EndsKeyWait(const InputEvent& event);

}  // namespace dunmarro

#endif  // DUNMARRO_PLATFORM_KEY_EVENT_H_
