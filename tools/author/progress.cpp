/*
 * Keeps one status line on a terminal, rewriting it in place, limiting how often it is redrawn and
 * estimating the time left. Show and ShowShare build the text and pass it to Draw. Draw drops the
 * call when the line is disabled or the last drawing under the same label was too recent.
 * Otherwise it rewrites the line with a carriage return and an erase-to-end-of-line sequence.
 * Clear erases the line only once something was shown.
 */
#include "tools/author/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace qx::author {

ProgressLine_c::ProgressLine_c(std::ostream& stream, bool quiet) {
  // Only the objects std::cerr and std::cout map to a descriptor; any other stream, even one that
  // writes to a terminal, leaves the line disabled.
  const int fd = &stream == &std::cerr ? STDERR_FILENO : &stream == &std::cout ? STDOUT_FILENO : -1;
  if (!quiet && fd >= 0 && ::isatty(fd) == 1) m_fd = fd;
}

ProgressLine_c::~ProgressLine_c() { Clear(); }

std::string ProgressLine_c::Megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

std::string ProgressLine_c::Duration(double seconds) {
  // Rounded to whole seconds, with negative values taken as 0: 64.6 gives "1:05" and 3725 gives
  // "1:02:05".
  const long total = seconds < 0 ? 0 : static_cast<long>(seconds + 0.5);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

void ProgressLine_c::Show(const std::string& label, const std::string& counts, std::uint64_t bytesDone,
                          std::uint64_t bytesTotal, bool always) {
  std::string text = counts;
  if (bytesTotal > 0) {
    std::string done = Megabytes(bytesDone);
    done.resize(done.size() - 3);  // "12.3 of 45.6 MB"
    text += (counts.empty() ? "" : ", ") + done + " of " + Megabytes(bytesTotal);
  }
  // With no byte total the share is 0, so Draw shows no time left.
  Draw(label, text, bytesTotal > 0 ? static_cast<double>(bytesDone) / static_cast<double>(bytesTotal) : 0, always);
}

void ProgressLine_c::ShowShare(const std::string& label, const std::string& counts, double share, bool always) {
  char percent[16];
  // Truncated, not rounded: a share of 0.999 shows "99%".
  std::snprintf(percent, sizeof percent, "%d%%", static_cast<int>(share * 100));
  Draw(label, counts + (counts.empty() ? "" : ", ") + percent, share, always);
}

void ProgressLine_c::Draw(const std::string& label, std::string text, double share, bool always) {
  if (m_fd < 0) return;
  const auto now = Clock::now();
  // A new label restarts the clock and always draws. The same label redraws at most every 200 ms
  // unless `always` is set.
  if (label != m_label) {
    m_label = label;
    m_start = now;
  } else if (!always && now - m_lastDraw < std::chrono::milliseconds(200)) {
    return;
  }
  m_lastDraw = now;
  std::string line = label + ": " + text;
  const double elapsed = std::chrono::duration<double>(now - m_start).count();
  // Assumes a steady rate: 10 s elapsed at share 0.25 gives 10 × 0.75 / 0.25 = 30 s, shown as
  // "0:30 left".
  if (elapsed >= 1 && share > 0 && share < 1) line += ", " + Duration(elapsed * (1 - share) / share) + " left";
  winsize size{};
  // Uses one column less than the terminal width, or 79 when the width is unknown or at most one
  // column.
  const std::size_t width = ::ioctl(m_fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1u : 79u;
  if (line.size() > width) line.resize(width);
  line = "\r" + line + "\x1b[K";
  [[maybe_unused]] const ssize_t n = ::write(m_fd, line.data(), line.size());
  m_bShown = true;
}

void ProgressLine_c::Clear() {
  if (m_fd < 0 || !m_bShown) return;
  [[maybe_unused]] const ssize_t n = ::write(m_fd, "\r\x1b[K", 4);
  m_bShown = false;
}

std::function<void(const rtpatch::BuildProgress_t&)> FilePatchProgress(ProgressLine_c& line, std::string_view label) {
  // `line` is captured by reference and must outlive the callback; `label` is copied because the
  // view might not. The final call, when all files are done, always draws.
  return [&line, label = std::string(label)](const rtpatch::BuildProgress_t& p) {
    line.Show(label, std::to_string(p.filesDone) + "/" + std::to_string(p.filesTotal) + " files", p.bytesDone,
              p.bytesTotal, p.filesDone == p.filesTotal);
  };
}

}  // namespace qx::author
