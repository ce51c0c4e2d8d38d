#include "platform/key_event.h"

namespace dunmarro {
namespace {

// Keys that type no character but still have a two-byte extended code.
// Everything else that types nothing (Shift, Ctrl, Alt, AltGr, the lock keys,
// the Windows and menu keys, media keys) is a key the user did not mean as
// "continue".
bool HasExtendedCode(std::uint16_t key) {
  if (key >= vk::kF1 && key <= vk::kF12) return true;
  if (key >= vk::kPrior && key <= vk::kDown) return true;  // PgUp..arrows
  return key == vk::kInsert || key == vk::kDelete;
}

}  // namespace

bool EndsKeyWait(const InputEvent& event) {
  if (event.kind != EventKind::kKey || !event.key_down) return false;
  // Esc always types the character 27; some consoles (Wine's on a terminal)
  // report the key without it, and the user still meant "continue".
  if (event.virtual_key == vk::kEscape) return true;
  return event.character != 0 || HasExtendedCode(event.virtual_key);
}

}  // namespace dunmarro
