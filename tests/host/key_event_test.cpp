#include "platform/key_event.h"

#include <gtest/gtest.h>

#include <ostream>

namespace dunmarro {
namespace {

struct KeyCase {
  const char* name;
  InputEvent event;
  bool ends_wait;
};

InputEvent Down(std::uint16_t key, unsigned char character = 0) {
  return {EventKind::kKey, true, character, key};
}
InputEvent Up(std::uint16_t key, unsigned char character = 0) {
  return {EventKind::kKey, false, character, key};
}
InputEvent NotAKey(EventKind kind) { return {kind, true, 'a', 0x41}; }

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeyWait : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyWait, EndsOnlyOnAKeyThatYieldsACode) {
  EXPECT_EQ(EndsKeyWait(GetParam().event), GetParam().ends_wait);
}

INSTANTIATE_TEST_SUITE_P(
    Events, KeyWait,
    ::testing::Values(
        // Keys that type a character.
        KeyCase{"Letter", Down(0x41, 'a'), true}, KeyCase{"CapitalLetter", Down(0x41, 'A'), true},
        KeyCase{"Digit", Down(0x31, '1'), true}, KeyCase{"Punctuation", Down(0xBE, '.'), true},
        KeyCase{"Space", Down(0x20, ' '), true}, KeyCase{"Enter", Down(0x0D, '\r'), true},
        KeyCase{"Escape", Down(vk::kEscape, 0x1B), true},
        // As Wine's terminal console reports Esc: the key without its
        // character. It is still Esc.
        KeyCase{"EscapeWithoutCharacter", Down(vk::kEscape), true},
        KeyCase{"EscapeReleased", Up(vk::kEscape), false}, KeyCase{"Tab", Down(0x09, '\t'), true},
        KeyCase{"Backspace", Down(0x08, 0x08), true}, KeyCase{"CtrlLetter", Down(0x44, 0x04), true},
        // With input mode 0, Ctrl+C is an ordinary key, not an interrupt.
        KeyCase{"CtrlC", Down(0x43, 0x03), true},
        // A character from the upper half of the code page.
        KeyCase{"HighCharacter", Down(0xDE, 0xE4), true},
        // Keys that type nothing but have an extended code.
        KeyCase{"F1", Down(vk::kF1), true}, KeyCase{"F12", Down(vk::kF12), true},
        KeyCase{"ArrowUp", Down(vk::kUp), true}, KeyCase{"ArrowLeft", Down(vk::kLeft), true},
        KeyCase{"ArrowRight", Down(vk::kRight), true}, KeyCase{"ArrowDown", Down(vk::kDown), true},
        KeyCase{"Home", Down(vk::kHome), true}, KeyCase{"End", Down(vk::kEnd), true},
        KeyCase{"PageUp", Down(vk::kPrior), true}, KeyCase{"PageDown", Down(vk::kNext), true},
        KeyCase{"Insert", Down(vk::kInsert), true}, KeyCase{"Delete", Down(vk::kDelete), true},
        // Releases never end it, whatever the key.
        KeyCase{"LetterReleased", Up(0x41, 'a'), false},
        KeyCase{"EnterReleased", Up(0x0D, '\r'), false}, KeyCase{"F1Released", Up(vk::kF1), false},
        // Modifiers and lock keys pressed alone yield nothing.
        KeyCase{"Shift", Down(vk::kShift), false}, KeyCase{"LeftShift", Down(vk::kLShift), false},
        KeyCase{"Ctrl", Down(vk::kControl), false}, KeyCase{"Alt", Down(vk::kMenu), false},
        KeyCase{"AltGr", Down(vk::kRMenu), false}, KeyCase{"CapsLock", Down(vk::kCapital), false},
        KeyCase{"NumLock", Down(vk::kNumLock), false},
        KeyCase{"ScrollLock", Down(vk::kScroll), false},
        KeyCase{"LeftWindows", Down(vk::kLWin), false},
        KeyCase{"RightWindows", Down(vk::kRWin), false}, KeyCase{"Menu", Down(vk::kApps), false},
        KeyCase{"Pause", Down(vk::kPause), false},
        // Neighbours of the extended ranges, typing nothing.
        KeyCase{"F13", Down(vk::kF12 + 1), false},
        KeyCase{"BelowPageUp", Down(vk::kPrior - 1), false},
        // Events that are not keys, even with stray key-like fields.
        KeyCase{"Mouse", NotAKey(EventKind::kMouse), false},
        KeyCase{"Focus", NotAKey(EventKind::kFocus), false},
        KeyCase{"MenuEvent", NotAKey(EventKind::kMenu), false},
        KeyCase{"WindowSize", NotAKey(EventKind::kWindowSize), false},
        KeyCase{"Unknown", NotAKey(EventKind::kOther), false}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace dunmarro
