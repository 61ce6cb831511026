/*
 * Fills the process-wide answer list and opens the transcript from environment variables, and
 * parses the answer forms those variables use. ConfigureFromEnvironment appends the QX_ANSWERS
 * entries first and then the lines of QX_ANSWERS_FILE, so answers are taken in that order. Set,
 * Append, Clear and Remaining each hold m_lock while they touch m_answers.
 */
#include "platform/ui/answers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/fs/path.h"
#include "platform/ui/transcript.h"

namespace qx::ui {

namespace {

// isspace is given an unsigned char because bytes above 127 would otherwise be negative. "  a b "
// gives "a b", and all spaces give "".
std::string Trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

// The whole file; false with errno set when it cannot be read (a folder
// cannot).
bool ReadWholeFile(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved across close so the caller's strerror reports the read error and not
      // anything close sets.
      const int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

// Allocated once and never deleted, so no destructor runs for it at exit; the local static makes
// creation on the first call thread-safe.
CAnswerList& CAnswerList::Instance() {
  static CAnswerList* list = new CAnswerList;
  return *list;
}

// Replaces the whole list, moving the given strings in.
void CAnswerList::Set(std::vector<std::string> answers) {
  std::lock_guard lock(m_lock);
  m_answers.assign(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}

void CAnswerList::Append(std::string answer) {
  std::lock_guard lock(m_lock);
  m_answers.push_back(std::move(answer));
}

void CAnswerList::Clear() {
  std::lock_guard lock(m_lock);
  m_answers.clear();
}

// Takes the next answer whatever it is, through NextIf with a predicate that accepts any.
std::optional<std::string> CAnswerList::Next() {
  return NextIf([](const std::string&) { return true; });
}

size_t CAnswerList::Remaining() const {
  std::lock_guard lock(m_lock);
  return m_answers.size();
}

// Entries are trimmed and empty ones dropped: " Yes , ,No," gives {"Yes","No"}, and "" gives none.
// The loop runs once past the last comma so that the final entry is read.
std::vector<std::string> CAnswerList::ParseList(std::string_view commaSeparated) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= commaSeparated.size()) {
    size_t comma = commaSeparated.find(',', start);
    if (comma == std::string_view::npos) comma = commaSeparated.size();
    std::string entry = Trim(commaSeparated.substr(start, comma - start));
    if (!entry.empty()) out.push_back(std::move(entry));
    start = comma + 1;
  }
  return out;
}

// The prefix matches in any letter case, because kPrefix is lower case and each answer byte is
// lowered. "Click: OK " gives "OK", "click" alone is too short and gives nothing, and "click:"
// gives "".
std::optional<std::string> ClickTarget(std::string_view answer) {
  constexpr std::string_view kPrefix = "click:";
  if (answer.size() < kPrefix.size()) return std::nullopt;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(answer[i])) != kPrefix[i]) return std::nullopt;
  }
  return Trim(answer.substr(kPrefix.size()));
}

bool ConfigureFromEnvironment(std::string* error) {
  bool ok = true;
  // Errors are collected instead of returned early, so all three variables are handled; several
  // messages are joined with "; " after any text already in *error.
  auto fail = [&](const std::string& why) {
    ok = false;
    if (error) *error = error->empty() ? why : *error + "; " + why;
  };
  if (const char* list = std::getenv("QX_ANSWERS")) {
    for (auto& a : CAnswerList::ParseList(list)) CAnswerList::Instance().Append(std::move(a));
  }
  if (const char* file = std::getenv("QX_ANSWERS_FILE"); file && *file) {
    std::string text;
    // Only the answers file's path is passed through ResolvePath; the transcript path goes to
    // OpenFile as given.
    if (!ReadWholeFile(qx::fs::ResolvePath(file), text)) {
      fail(std::string("cannot read the answers file ") + file + ": " + std::strerror(errno));
    } else {
      std::istringstream in(text);
      // Each line loses a trailing CR so files with CRLF endings work, and blank lines are
      // skipped.
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) CAnswerList::Instance().Append(line);
      }
    }
  }
  if (const char* transcript = std::getenv("QX_TRANSCRIPT"); transcript && *transcript) {
    if (!CTranscript::Instance().OpenFile(transcript)) {
      fail(std::string("cannot create the transcript file ") + transcript + ": " + std::strerror(errno));
    }
  }
  return ok;
}

const char* AutomationHelp() {
  return "  QX_ANSWERS        answers given in advance, separated by commas: a button of a\n"
         "                    message box (\"Yes\", or a unique first part: \"Y\"), a folder\n"
         "                    for the folder picker (or \"Cancel\"), or \"Click:<button>\" to\n"
         "                    press a button of the waiting window (its text without '&',\n"
         "                    or a unique first part of it)\n"
         "  QX_ANSWERS_FILE   a file of further answers, one per line\n"
         "  QX_TRANSCRIPT     a file that receives every status line, message box, answer\n"
         "                    and button press, one line each (tab-separated)\n";
}

}  // namespace qx::ui
