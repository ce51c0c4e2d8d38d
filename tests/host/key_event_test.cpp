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

// Virtual-key codes as Windows defines them, written out here rather than
// taken from the tool's own constants: a wrong constant in the tool must fail
// these rows, not change them along with it.
namespace code {
constexpr std::uint16_t kBackspace = 0x08, kTab = 0x09, kEnter = 0x0D;
constexpr std::uint16_t kShift = 0x10, kCtrl = 0x11, kAlt = 0x12, kPause = 0x13;
constexpr std::uint16_t kCapsLock = 0x14, kEscape = 0x1B, kSpace = 0x20;
constexpr std::uint16_t kPageUp = 0x21, kPageDown = 0x22, kEnd = 0x23, kHome = 0x24;
constexpr std::uint16_t kLeft = 0x25, kUp = 0x26, kRight = 0x27, kDown = 0x28;
constexpr std::uint16_t kSelect = 0x29, kPrintScreen = 0x2C, kInsert = 0x2D, kDelete = 0x2E;
constexpr std::uint16_t kHelp = 0x2F, kDigit1 = 0x31, kC = 0x43, kD = 0x44, kA = 0x41;
constexpr std::uint16_t kLeftWindows = 0x5B, kRightWindows = 0x5C, kApps = 0x5D;
constexpr std::uint16_t kDivide = 0x6F, kF1 = 0x70, kF12 = 0x7B, kF13 = 0x7C;
constexpr std::uint16_t kNumLock = 0x90, kScrollLock = 0x91, kLeftShift = 0xA0;
constexpr std::uint16_t kRightAlt = 0xA5, kPeriod = 0xBE, kQuote = 0xDE;
}  // namespace code

InputEvent Down(std::uint16_t key, unsigned char character = 0) {
  return {EventKind::kKey, true, character, key};
}
InputEvent Up(std::uint16_t key, unsigned char character = 0) {
  return {EventKind::kKey, false, character, key};
}
InputEvent NotAKey(EventKind kind) { return {kind, true, 'a', code::kA}; }

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeyWait : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyWait, EndsOnlyOnAKeyThatYieldsACode) {
  EXPECT_EQ(EndsKeyWait(GetParam().event), GetParam().ends_wait);
}

INSTANTIATE_TEST_SUITE_P(
    Events, KeyWait,
    ::testing::Values(
        // Keys that type a character.
        KeyCase{"Letter", Down(code::kA, 'a'), true},
        KeyCase{"CapitalLetter", Down(code::kA, 'A'), true},
        KeyCase{"Digit", Down(code::kDigit1, '1'), true},
        KeyCase{"Punctuation", Down(code::kPeriod, '.'), true},
        KeyCase{"Space", Down(code::kSpace, ' '), true},
        KeyCase{"Enter", Down(code::kEnter, '\r'), true},
        KeyCase{"Tab", Down(code::kTab, '\t'), true},
        KeyCase{"Backspace", Down(code::kBackspace, 0x08), true},
        KeyCase{"CtrlLetter", Down(code::kD, 0x04), true},
        // With input mode 0, Ctrl+C is an ordinary key, not an interrupt.
        KeyCase{"CtrlC", Down(code::kC, 0x03), true},
        // A character from the upper half of the code page.
        KeyCase{"HighCharacter", Down(code::kQuote, 0xE4), true},
        KeyCase{"Escape", Down(code::kEscape, 0x1B), true},
        // As Wine's terminal console reports Esc: the key without its
        // character. It is still Esc.
        KeyCase{"EscapeWithoutCharacter", Down(code::kEscape), true},
        // Keys that type nothing but have an extended code: the editing and
        // arrow block, Page Up to Down, Insert and Delete, and F1 to F12.
        KeyCase{"PageUp", Down(code::kPageUp), true},
        KeyCase{"PageDown", Down(code::kPageDown), true}, KeyCase{"End", Down(code::kEnd), true},
        KeyCase{"Home", Down(code::kHome), true}, KeyCase{"ArrowLeft", Down(code::kLeft), true},
        KeyCase{"ArrowUp", Down(code::kUp), true}, KeyCase{"ArrowRight", Down(code::kRight), true},
        KeyCase{"ArrowDown", Down(code::kDown), true}, KeyCase{"Insert", Down(code::kInsert), true},
        KeyCase{"Delete", Down(code::kDelete), true}, KeyCase{"F1", Down(code::kF1), true},
        KeyCase{"F12", Down(code::kF12), true},
        // The keys just outside those blocks, typing nothing.
        KeyCase{"BelowPageUp", Down(code::kSpace), false},
        KeyCase{"Select", Down(code::kSelect), false},
        KeyCase{"PrintScreen", Down(code::kPrintScreen), false},
        KeyCase{"Help", Down(code::kHelp), false}, KeyCase{"BelowF1", Down(code::kDivide), false},
        KeyCase{"F13", Down(code::kF13), false},
        // Releases never end it, whatever the key.
        KeyCase{"LetterReleased", Up(code::kA, 'a'), false},
        KeyCase{"EnterReleased", Up(code::kEnter, '\r'), false},
        KeyCase{"EscapeReleased", Up(code::kEscape), false},
        KeyCase{"F1Released", Up(code::kF1), false},
        KeyCase{"DownReleased", Up(code::kDown), false},
        // Modifiers and lock keys pressed alone yield nothing.
        KeyCase{"Shift", Down(code::kShift), false},
        KeyCase{"LeftShift", Down(code::kLeftShift), false},
        KeyCase{"Ctrl", Down(code::kCtrl), false}, KeyCase{"Alt", Down(code::kAlt), false},
        KeyCase{"AltGr", Down(code::kRightAlt), false},
        KeyCase{"CapsLock", Down(code::kCapsLock), false},
        KeyCase{"NumLock", Down(code::kNumLock), false},
        KeyCase{"ScrollLock", Down(code::kScrollLock), false},
        KeyCase{"LeftWindows", Down(code::kLeftWindows), false},
        KeyCase{"RightWindows", Down(code::kRightWindows), false},
        KeyCase{"Menu", Down(code::kApps), false}, KeyCase{"Pause", Down(code::kPause), false},
        // Events that are not keys, even with stray key-like fields.
        KeyCase{"Mouse", NotAKey(EventKind::kMouse), false},
        KeyCase{"Focus", NotAKey(EventKind::kFocus), false},
        KeyCase{"MenuEvent", NotAKey(EventKind::kMenu), false},
        KeyCase{"WindowSize", NotAKey(EventKind::kWindowSize), false},
        KeyCase{"Unknown", NotAKey(EventKind::kOther), false}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace dunmarro
