#include "cleanup/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fake_platform.h"

namespace dunmarro {
namespace {

// Written out here rather than taken from the tool's own constants, so that a
// changed letter in a message fails the test.
const char* const kExpectedMessages[] = {
    "This program is used to fix USB-ADSL modem setup issue.\n",
    "The issue causes the setup program always request for rebooting system.\n",
    "** Please note this program need administrator permission!!**\n\n",
    "Application version is 1.0.0.0\n\n",
    "Program start\n",
    "Program end\n",
    "Please press any key to continue ...\n",
};

std::string Attempts(int n) {
  std::string trace;
  for (int i = 0; i < n; ++i) trace += "DSCP";
  return trace;
}

// The index of the run's first call of `op` (with `text`, for a write),
// which the test needs: a run that made none fails the test, naming the
// call, rather than give -1, which is less than every index and so passes
// a comparison of order.
int Find(const FakePlatform& platform, Call::Op op, const char* text = nullptr) {
  const int found = platform.IndexOf(op, text);
  if (found < 0) {
    static const char* const kNames[] = {
        "WindowsDirectory", "Probe", "Delete", "Pause", "Close", "Write", "WaitForKey"};
    ADD_FAILURE() << "the run made no " << kNames[op] << " call"
                  << (text != nullptr ? std::string(" writing ") + text : std::string());
  }
  return found;
}

// Everything the run writes, in order.
std::string ExpectedOutput() {
  std::string output;
  for (const char* message : kExpectedMessages) output += message;
  return output;
}

// The delete attempts a trace holds: said first, so that a changed budget
// reads as one number rather than two long traces to count by eye.
long DeleteAttempts(const std::string& trace) {
  return static_cast<long>(std::count(trace.begin(), trace.end(), 'D'));
}

// ---------------------------------------------------------------------------
// The removal loop, scenario by scenario.

struct LoopCase {
  const char* name;
  bool marker_present;
  bool marker_deletable;
  std::function<void(FakePlatform&, int)> during_pause;
  std::string expected_trace;
  int expected_deletions;
  bool marker_left;
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class RemovalLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(RemovalLoop, MakesExactlyTheExpectedCallsAndClosesEveryHandle) {
  const LoopCase& c = GetParam();
  FakePlatform platform;
  platform.marker_present = c.marker_present;
  platform.marker_deletable = c.marker_deletable;
  platform.during_pause = c.during_pause;

  EXPECT_EQ(RunCleanup(platform), 0);

  EXPECT_EQ(DeleteAttempts(platform.MarkerTrace()), DeleteAttempts(c.expected_trace))
      << "delete attempts";
  EXPECT_EQ(platform.MarkerTrace(), c.expected_trace);
  EXPECT_EQ(platform.deletions, c.expected_deletions);
  EXPECT_EQ(platform.marker_present, c.marker_left);

  // Every handle a probe returned is closed exactly once, and before the
  // closing messages: none is leaked and none is closed twice.
  EXPECT_TRUE(platform.open_handles.empty());
  EXPECT_EQ(platform.double_closes, 0);
  // Every pause is of a second: one list, so that a changed pause is one
  // line however many pauses there are.
  std::vector<unsigned> pauses;
  for (const Call& call : platform.calls) {
    if (call.op == Call::kPause) pauses.push_back(call.number);
  }
  EXPECT_EQ(pauses, std::vector<unsigned>(pauses.size(), 1000u)) << "pause lengths, ms";
  const int program_end = Find(platform, Call::kWrite, kExpectedMessages[5]);
  for (size_t i = 0; i < platform.calls.size(); ++i) {
    const Call& call = platform.calls[i];
    if (call.op != Call::kClose) continue;
    EXPECT_LT(static_cast<int>(i), program_end);
    // Each close releases the handle of the probe just before it: the one
    // that began the attempt (or found the marker after the last one).
    int probe = static_cast<int>(i) - 1;
    while (probe >= 0 && platform.calls[probe].op != Call::kProbe) --probe;
    ASSERT_GE(probe, 0);
    EXPECT_EQ(call.handle, platform.calls[probe].handle);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, RemovalLoop,
    ::testing::Values(
        LoopCase{"MarkerAbsent", false, true, nullptr, "P", 0, false},
        LoopCase{"RemovedAtFirstTry", true, true, nullptr, "P" + Attempts(1), 1, false},
        // A read-only marker, or a directory of that name: the whole budget
        // of 30 attempts, then the 31st probe's handle is closed.
        LoopCase{"NeverRemovable", true, false, nullptr, "P" + Attempts(30) + "C", 0, true},
        LoopCase{"RemovedBySomeoneElseDuringThirdPause", true, false,
                 [](FakePlatform& p, int pause) {
                   if (pause == 3) p.marker_present = false;
                 },
                 "P" + Attempts(3), 0, false},
        // Re-created during every pause: deleted again each time, within
        // the same budget, and left in place once the budget is spent.
        LoopCase{"CreatedAgainDuringEveryPause", true, true,
                 [](FakePlatform& p, int) { p.marker_present = true; }, "P" + Attempts(30) + "C",
                 30, true},
        LoopCase{"CreatedAgainDuringFirstPauseOnly", true, true,
                 [](FakePlatform& p, int pause) {
                   if (pause == 1) p.marker_present = true;
                 },
                 "P" + Attempts(2), 2, false}),
    [](const ::testing::TestParamInfo<LoopCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// What the user sees, and when.

TEST(Console, WritesTheSevenMessagesExactlyAndInOrder) {
  for (bool marker : {false, true}) {
    FakePlatform platform;
    platform.marker_present = marker;
    RunCleanup(platform);

    std::vector<std::string> written;
    for (const Call& call : platform.calls) {
      if (call.op == Call::kWrite) written.push_back(call.text);
    }
    ASSERT_EQ(written.size(), 7u);
    for (size_t i = 0; i < written.size(); ++i) {
      EXPECT_EQ(written[i], kExpectedMessages[i]) << "message " << i + 1;
    }
    // 286 characters; text mode turns the 9 line feeds into CR LF: 295 bytes.
    EXPECT_EQ(platform.Output().size(), 286u);
  }
}

TEST(Console, OpeningMessagesComeBeforeTheLoopAndTheKeyWaitComesLast) {
  FakePlatform platform;
  platform.marker_present = true;
  RunCleanup(platform);

  const int start = Find(platform, Call::kWrite, kExpectedMessages[4]);
  const int lookup = Find(platform, Call::kWindowsDirectory);
  const int first_probe = Find(platform, Call::kProbe);
  const int end = Find(platform, Call::kWrite, kExpectedMessages[5]);
  const int prompt = Find(platform, Call::kWrite, kExpectedMessages[6]);
  const int wait = Find(platform, Call::kWaitForKey);

  EXPECT_LT(start, lookup);
  EXPECT_LT(lookup, first_probe);
  for (size_t i = 0; i < platform.calls.size(); ++i) {
    const Call::Op op = platform.calls[i].op;
    if (op == Call::kProbe || op == Call::kDelete || op == Call::kPause || op == Call::kClose) {
      EXPECT_LT(static_cast<int>(i), end) << "marker call after the closing messages";
    }
  }
  EXPECT_EQ(prompt, end + 1);
  EXPECT_EQ(wait, prompt + 1);
  EXPECT_EQ(wait, static_cast<int>(platform.calls.size()) - 1);
}

// ---------------------------------------------------------------------------
// Building the marker path from what the Windows-directory lookup returned.

struct DirectoryCase {
  const char* name;
  std::string directory;
  bool override_length;
  unsigned reported_length;
  bool leave_area_alone;
  // Empty: the run must not touch the marker at all.
  std::string expected_path;
};

void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.name; }

class MarkerPath : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(MarkerPath, IsBuiltFromTheDirectoryOrNotAtAll) {
  const DirectoryCase& c = GetParam();
  FakePlatform platform;
  platform.marker_present = true;
  platform.windows_directory = c.directory;
  platform.override_length = c.override_length;
  platform.reported_length = c.reported_length;
  platform.leave_area_alone = c.leave_area_alone;

  EXPECT_EQ(RunCleanup(platform), 0);

  const int lookup = Find(platform, Call::kWindowsDirectory);
  ASSERT_GE(lookup, 0);
  EXPECT_EQ(platform.calls[lookup].number, 260u);

  if (c.expected_path.empty()) {
    EXPECT_EQ(platform.MarkerTrace(), "") << "the marker was touched";
  } else {
    EXPECT_EQ(platform.MarkerTrace(), "P" + Attempts(1));
    for (const Call& call : platform.calls) {
      if (call.op == Call::kProbe || call.op == Call::kDelete) {
        EXPECT_EQ(call.text, c.expected_path);
      }
    }
  }
  // Whatever the lookup did, the user sees the same run.
  EXPECT_EQ(platform.Output(), ExpectedOutput());
  EXPECT_EQ(platform.calls.back().op, Call::kWaitForKey);
}

const std::string k248(248, 'd');
const std::string k249(249, 'd');

INSTANTIATE_TEST_SUITE_P(
    Lookups, MarkerPath,
    ::testing::Values(
        DirectoryCase{"Typical", "C:\\WINDOWS", false, 0, false, "C:\\WINDOWS\\GsiRbt.txt"},
        // A drive root keeps its own backslash and gets the suffix's too.
        DirectoryCase{"DriveRoot", "C:\\", false, 0, false, "C:\\\\GsiRbt.txt"},
        // The longest directory that fits: 259 characters and the NUL.
        DirectoryCase{"LongestThatFits", k248, false, 0, false, k248 + "\\GsiRbt.txt"},
        DirectoryCase{"OneTooLong", k249, false, 0, false, ""},
        // A failed lookup leaves the area as it was (empty): probing
        // "\GsiRbt.txt" would reach the current drive's root instead.
        DirectoryCase{"LookupFailed", "", true, 0, true, ""},
        DirectoryCase{"LookupFailedWithTextInArea", "C:\\WINDOWS", true, 0, false, ""},
        // Too small an area: the lookup returns the size it needs and
        // writes nothing.
        DirectoryCase{"AreaTooSmall", "", true, 300, true, ""},
        DirectoryCase{"ReportsExactlyTheAreaSize", "", true, 260, true, ""}),
    [](const ::testing::TestParamInfo<DirectoryCase>& info) { return info.param.name; });

// The guard on the area itself, whatever length the lookup reported: the
// name goes where the directory's NUL is, and only where it fits. Each area is
// exactly the run's 260 bytes on the heap, so that under the sanitizers a
// write one byte past it fails the row with a report.
struct AreaCase {
  const char* name;
  unsigned reported_length;
  // Where the lookup put the directory's terminating NUL; every other byte
  // of the area is 'x'.
  unsigned nul_at;
  bool accepted;
};

void PrintTo(const AreaCase& c, std::ostream* os) { *os << c.name; }

class MarkerArea : public ::testing::TestWithParam<AreaCase> {};

TEST_P(MarkerArea, TakesTheNameOnlyWhereItFits) {
  const AreaCase& c = GetParam();
  std::unique_ptr<char[]> area(new char[260]);
  std::memset(area.get(), 'x', 260);
  area[c.nul_at] = '\0';
  const std::string before(area.get(), 260);

  EXPECT_EQ(AppendMarkerName(area.get(), c.reported_length), c.accepted);

  if (c.accepted) {
    // The directory as it was, then the name and its NUL, which fill the
    // area to its last byte when the NUL stood at the last accepted place.
    EXPECT_EQ(std::string(area.get(), c.nul_at), before.substr(0, c.nul_at));
    EXPECT_STREQ(area.get() + c.nul_at, "\\GsiRbt.txt");
  } else {
    EXPECT_EQ(std::string(area.get(), 260), before) << "a refused area was written to";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Edges, MarkerArea,
    ::testing::Values(
        // 248 characters, then the name's 11 and its NUL: the 260th byte.
        AreaCase{"NulAtTheLastAcceptedPlace", 248, 248, true},
        // A lookup that claims a short length: its NUL still decides.
        AreaCase{"NulAtTheLastAcceptedPlaceShortLength", 10, 248, true},
        // One further and the name's NUL would land past the area.
        AreaCase{"NulAtTheFirstPlacePastIt", 10, 249, false},
        AreaCase{"NulAtTheAreasLastByte", 10, 259, false}, AreaCase{"ShortNul", 10, 10, true},
        AreaCase{"LookupFailed", 0, 10, false}, AreaCase{"ReportedOneTooLong", 249, 10, false}),
    [](const ::testing::TestParamInfo<AreaCase>& info) { return info.param.name; });

}  // namespace
}  // namespace dunmarro
