// A platform that records every call the run makes, in order, and plays back
// whatever the case asks for: a Windows directory, a marker that can or
// cannot be deleted, another process acting during the pauses.
#ifndef DUNMARRO_TESTS_HOST_FAKE_PLATFORM_H_
#define DUNMARRO_TESTS_HOST_FAKE_PLATFORM_H_

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace dunmarro {

struct Call {
  enum Op { kWindowsDirectory, kProbe, kDelete, kPause, kClose, kWrite, kWaitForKey };
  Op op;
  std::string text;         // path probed or deleted, message written
  unsigned number = 0;      // area size, pause length
  SearchHandle handle = 0;  // handle returned by a probe or closed
};

class FakePlatform final : public Platform {
 public:
  // What the Windows-directory lookup puts in the area and returns.
  std::string windows_directory = "C:\\WINDOWS";
  // When set, returned instead of the text's length (0 for a failed lookup,
  // the size needed when the area is too small).
  bool override_length = false;
  unsigned reported_length = 0;
  // When set, the area is left as it was (as on a failed or too-small lookup).
  bool leave_area_alone = false;

  // The marker, and whether a delete removes it (a read-only file or a
  // directory of that name cannot be deleted).
  bool marker_present = false;
  bool marker_deletable = true;
  // Runs during each pause, with the pause's 1-based number: another
  // process removing or re-creating the marker.
  std::function<void(FakePlatform&, int)> during_pause;

  std::vector<Call> calls;
  std::set<SearchHandle> open_handles;
  int deletions = 0;  // deletes that removed the marker
  int double_closes = 0;

  unsigned WindowsDirectory(char* area, unsigned size) override {
    calls.push_back({Call::kWindowsDirectory, "", size, 0});
    if (!leave_area_alone) {
      std::memcpy(area, windows_directory.c_str(), windows_directory.size() + 1);
    }
    return override_length ? reported_length : static_cast<unsigned>(windows_directory.size());
  }

  SearchHandle Probe(const char* path) override {
    if (!marker_present) {
      calls.push_back({Call::kProbe, path, 0, kNothingFound});
      return kNothingFound;
    }
    const SearchHandle handle = next_handle_++;
    open_handles.insert(handle);
    calls.push_back({Call::kProbe, path, 0, handle});
    return handle;
  }

  void Delete(const char* path) override {
    calls.push_back({Call::kDelete, path, 0, 0});
    if (marker_present && marker_deletable) {
      marker_present = false;
      ++deletions;
    }
  }

  void Pause(unsigned milliseconds) override {
    calls.push_back({Call::kPause, "", milliseconds, 0});
    if (during_pause) during_pause(*this, ++pauses_);
  }

  void Close(SearchHandle handle) override {
    calls.push_back({Call::kClose, "", 0, handle});
    if (open_handles.erase(handle) == 0) ++double_closes;
  }

  void Write(const char* text) override { calls.push_back({Call::kWrite, text, 0, 0}); }

  void WaitForKey() override { calls.push_back({Call::kWaitForKey, "", 0, 0}); }

  // The calls that touch the marker, one letter each: P probe, D delete,
  // S sleep, C close. Reads like the loop: "PDSCP" is one attempt.
  std::string MarkerTrace() const {
    std::string trace;
    for (const Call& call : calls) {
      switch (call.op) {
        case Call::kProbe:
          trace += 'P';
          break;
        case Call::kDelete:
          trace += 'D';
          break;
        case Call::kPause:
          trace += 'S';
          break;
        case Call::kClose:
          trace += 'C';
          break;
        default:
          break;
      }
    }
    return trace;
  }

  // Everything written to the console, in order.
  std::string Output() const {
    std::string output;
    for (const Call& call : calls) {
      if (call.op == Call::kWrite) output += call.text;
    }
    return output;
  }

  // Index of the first call matching `op` (and `text`, when given), or -1.
  int IndexOf(Call::Op op, const char* text = nullptr) const {
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].op == op && (text == nullptr || calls[i].text == text)) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

 private:
  SearchHandle next_handle_ = 0x100;
  int pauses_ = 0;
};

}  // namespace dunmarro

#endif  // DUNMARRO_TESTS_HOST_FAKE_PLATFORM_H_
