// ProgressLine_c: the sign of life of long authoring work (file patches,
// resource patches, applying a patch) on a terminal.
//
// One line on the program's standard error, redrawn in place at most about
// five times a second:  "RTP: 3/10 files, 12.3 of 45.6 MB, 0:04 left".
// The time left is estimated from the bytes done so far once a second of
// work has passed. The line shows only when the stream given is the
// program's standard error (or output) and that is a terminal, and not when
// the command was told to be quiet; otherwise every call does nothing, so a
// log file or a pipe gets no control characters. Clear (or the destructor)
// removes the line, so the command's own lines follow on a clean line.
//
// Used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/rtpatch/builder.h"

namespace qx::author {

class ProgressLine_c {
 public:
  ProgressLine_c(std::ostream& stream, bool quiet);
  ~ProgressLine_c();
  ProgressLine_c(const ProgressLine_c&) = delete;
  ProgressLine_c& operator=(const ProgressLine_c&) = delete;

  bool Enabled() const { return m_fd >= 0; }
  // `label` names the step; a new label starts its clock anew. `counts` is
  // what is counted besides the bytes ("3/10 files"). `always` draws even
  // when the last drawing was a moment ago (the last state of a step).
  void Show(const std::string& label, const std::string& counts, std::uint64_t bytesDone, std::uint64_t bytesTotal,
            bool always = false);
  // The same with a share of the whole (0..1) instead of bytes: "45%".
  void ShowShare(const std::string& label, const std::string& counts, double share, bool always = false);
  void Clear();

  // "12.3 MB" style size; "0:04" style duration.
  static std::string Megabytes(std::uint64_t bytes);
  static std::string Duration(double seconds);

 private:
  using Clock = std::chrono::steady_clock;
  // Draws "label: text, M:SS left" (the time left from `share` done).
  void Draw(const std::string& label, std::string text, double share, bool always);
  int m_fd = -1;  // the terminal, or -1: show nothing
  std::string m_label;
  Clock::time_point m_start{}, m_lastDraw{};
  bool m_bShown = false;
};

// The patch builder's progress shown on `line` under `label`:
// "V15-1-V15-2.RTP: 3/10 files, 12.3 of 45.6 MB, 0:04 left".
std::function<void(const rtpatch::BuildProgress_t&)> FilePatchProgress(ProgressLine_c& line, std::string_view label);

}  // namespace qx::author
