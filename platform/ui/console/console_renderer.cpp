/*
 * Shows the program's dialogs and questions on a console. The UI layer's callbacks update
 * per-dialog views (status, progress bar) kept in m_views under m_lock. On a terminal the newest
 * view is redrawn as one live line in place. On other output, status and progress become separate
 * lines, throttled, with a flusher thread writing held-back status lines. When input and output
 * are both terminals, a reader thread polls the input and a wake pipe. Each line it reads goes to
 * the question being asked (AskMessageBox, AskFolder, one at a time under m_questionLock) or
 * presses a button of the newest dialog. The destructor stops both threads before writing the last
 * status.
 */
#include "platform/ui/console/console_renderer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>

#include "platform/ui/message_box.h"
#include "platform/ui/transcript.h"
#include "platform/ui/window.h"

namespace qx::ui {

namespace {

// Each of the 20 cells stands for 5%.
constexpr int kBarWidth = 20;

// Characters are passed through unsigned char, since std::tolower is undefined for negative char
// values.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

// One line for the live line: line ends become blanks.
std::string Flatten(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A CR followed by LF becomes a single blank: "a\r\nb" gives "a b", not "a  b".
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  }
  return out;
}

// Computed in long long, so the difference times 100 cannot overflow an int. Example: lower 0,
// upper 200, pos 50 gives 25. Positions outside the range are clamped to 0..100, and an empty or
// reversed range gives 0.
int Percent(int lower, int upper, int pos) {
  if (upper <= lower) return 0;
  const long long p = (static_cast<long long>(pos) - lower) * 100 / (static_cast<long long>(upper) - lower);
  return static_cast<int>(std::clamp<long long>(p, 0, 100));
}

// Returns the letter after a single '&', lowered: "Search my &drives" gives "d". Without one, "&&"
// counts as a literal ampersand and the first letter or digit is used, so "Browse..." gives "b".
// Text with neither gives an empty key.
std::string Key(const std::string& text) {
  const size_t amp = text.find('&');
  if (amp != std::string::npos && amp + 1 < text.size() && text[amp + 1] != '&') {
    return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(text[amp + 1]))));
  }
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return {};
}

// Only enabled, visible buttons and check boxes can be offered or pressed from the console.
bool Pressable(const WindowInfo_t& c) {
  return (c.kind == ControlKind::kButton || c.kind == ControlKind::kDefaultButton ||
          c.kind == ControlKind::kCheckBox || c.kind == ControlKind::kIconButton) &&
         c.enabled && c.visible;
}

// Brackets the first letter of each button of the set, for example "[Y]es [N]o".
std::string ButtonsWithKeys(UINT type) {
  std::string out;
  for (int id : BoxButtons(type)) {
    const std::string name = ButtonName(id);
    if (!out.empty()) out += " ";
    out += "[" + name.substr(0, 1) + "]" + name.substr(1);
  }
  return out;
}

std::string SourceText(AnswerSource source, const std::string& note) {
  switch (source) {
    case AnswerSource::kList: return "from the answers list";
    case AnswerSource::kTerminal: return "answered here";
    case AnswerSource::kDefault: return note.empty() ? "the safe answer" : "the safe answer: " + note;
  }
  return {};
}

std::string BoxText(const MessageBoxRequest_t& request) {
  std::string out = "--- " + request.caption + " ---\n" + request.text;
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

}  // namespace

// Output counts as a terminal, and input as interactive, unless the options say otherwise.
// Interactive needs both input and output on a terminal. The reader thread is started only if the
// wake pipe was created; otherwise the renderer stays non-interactive.
CConsoleRenderer::CConsoleRenderer(ConsoleOptions_t options) : m_options(options) {
  m_bTerminal = m_options.terminal.value_or(::isatty(m_options.outputFd) == 1);
  const bool interactive =
      m_options.interactive.value_or(::isatty(m_options.inputFd) == 1 && ::isatty(m_options.outputFd) == 1);
  if (interactive && ::pipe2(m_wakePipe, O_CLOEXEC) == 0) {
    m_bInteractive = true;
    m_reader = std::thread([this] { ReadInput(); });
  }
}

// The flusher is stopped and joined first. The reader then gets a byte on the wake pipe, because
// its poll otherwise blocks forever. Only after both have ended is the last held status written
// and the live line ended with a newline.
CConsoleRenderer::~CConsoleRenderer() {
  {
    std::lock_guard lock(m_lock);
    m_bStopping = true;
    m_statusWake.notify_all();
  }
  if (m_statusFlusher.joinable()) m_statusFlusher.join();
  if (m_reader.joinable()) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(m_wakePipe[1], &byte, 1);
    m_reader.join();
  }
  for (int fd : m_wakePipe) {
    if (fd >= 0) ::close(fd);
  }
  std::lock_guard lock(m_lock);
  FlushStatusLine();
  if (m_bLiveShown) Write("\n");
}

// ---------------------------------------------------------------------------
// Output

void CConsoleRenderer::Write(const std::string& text) {
  // Retries partial writes and EINTR, and stops silently on any other failure or a zero-length
  // write.
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(m_options.outputFd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads the output any more
    done += static_cast<size_t>(n);
  }
}

// Uses the configured width, else the terminal's column count, else 80.
int CConsoleRenderer::Width() const {
  if (m_options.width > 0) return m_options.width;
  winsize size{};
  if (::ioctl(m_options.outputFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

CConsoleRenderer::DialogView* CConsoleRenderer::FindView(HWND dialog) {
  for (auto& v : m_views) {
    if (v.hwnd == dialog) return &v;
  }
  return nullptr;
}

// The newest dialog that has a status line or bar owns the live line.
CConsoleRenderer::DialogView* CConsoleRenderer::LiveView() {
  for (auto it = m_views.rbegin(); it != m_views.rend(); ++it) {
    if (it->hasStatus || it->hasBar) return &*it;
  }
  return nullptr;
}

// A carriage return plus ESC[K erases the live line, leaving the cursor at its start.
void CConsoleRenderer::ClearLive() {
  if (m_bLiveShown) Write("\r\x1b[K");
  m_bLiveShown = false;
}

// Draws the bar, the percentage and the flattened status. Example: 45% fills 45*20/100 = 9 cells,
// giving "[#########-----------]  45% " before the status text.
void CConsoleRenderer::DrawLive() {
  if (!m_bTerminal) return;
  if (m_bAsking) {
    // The question's prompt keeps the line until it is answered.
    m_bRedrawPending = true;
    return;
  }
  const DialogView* v = LiveView();
  if (!v) return;
  std::string line;
  if (v->hasBar) {
    const int percent = Percent(v->lower, v->upper, v->pos);
    const int filled = percent * kBarWidth / 100;
    char number[8];
    std::snprintf(number, sizeof number, "%3d%%", percent);
    line = "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(kBarWidth - filled), '-') +
           "] " + number + " ";
  }
  line += Flatten(v->status);
  // With no bar and an empty status there is nothing to show, so any old live line is erased.
  if (line.empty()) {
    ClearLive();
    return;
  }
  // The line is cut to one column less than the width so the cursor never wraps onto a new row.
  const size_t room = static_cast<size_t>(std::max(Width() - 1, 1));
  if (line.size() > room) line.resize(room);
  Write("\r" + line + "\x1b[K");
  m_bLiveShown = true;
  m_bRedrawPending = false;
  m_lastDraw = Clock::now();
}

// Every caller holds m_lock. A held status is flushed first to keep the output in order. The live
// line is erased before the text and redrawn under it afterwards.
void CConsoleRenderer::PrintLines(const std::string& text) {
  FlushStatusLine();
  ClearLive();
  std::string out = text;
  if (out.empty() || out.back() != '\n') out += '\n';
  Write(out);
  DrawLive();
}

// Controls are described before m_lock is taken. Plain static texts are printed only for dialogs
// without a status or bar. On plain output the initial status is printed once with the heading.
void CConsoleRenderer::OnDialogCreated(HWND dialog) {
  const auto info = DescribeWindow(dialog);
  if (!info) return;
  const auto controls = DescribeControls(dialog);
  DialogView view;
  view.hwnd = dialog;
  std::vector<std::string> statics;
  std::string text;
  for (const auto& c : controls) {
    if (c.role == ControlRole::kStatusLine) {
      view.hasStatus = true;
      view.status = c.text;
    } else if (c.role == ControlRole::kProgressBar) {
      view.hasBar = true;
      view.lower = c.lower;
      view.upper = c.upper;
      view.pos = c.pos;
    } else if (c.role == ControlRole::kTextView) {
      text = c.text;
    } else if (c.kind == ControlKind::kStatic && !c.text.empty()) {
      statics.push_back(c.text);
    }
  }
  std::lock_guard lock(m_lock);
  m_views.push_back(view);
  std::string out = "== " + info->text + " ==\n";
  if (!view.hasStatus && !view.hasBar) {
    for (const auto& s : statics) out += s + "\n";
  }
  if (!text.empty()) out += text + "\n";
  if (!m_bTerminal && view.hasStatus && !view.status.empty()) out += view.status + "\n";
  PrintLines(out);
}

// The destroyed dialog's pending status is written first. If the dialog owned the live line, a
// newline keeps that line's last state on screen; then the next live view, if any, is drawn.
void CConsoleRenderer::OnDialogDestroyed(HWND dialog) {
  std::lock_guard lock(m_lock);
  FlushStatusLine();  // the dialog's last status is shown
  const DialogView* live = LiveView();
  if (m_bLiveShown && live && live->hwnd == dialog) {
    // The last state stays on the screen.
    Write("\n");
    m_bLiveShown = false;
  }
  m_views.erase(std::remove_if(m_views.begin(), m_views.end(), [&](const DialogView& v) { return v.hwnd == dialog; }),
                m_views.end());
  DrawLive();
}

// A caption change of a known dialog prints a new heading. A status change redraws the live line
// on a terminal; on plain output it becomes a throttled line, and empty text is skipped. Text-view
// changes are printed whole.
void CConsoleRenderer::OnTextChanged(HWND hwnd, const std::string& text) {
  const auto info = DescribeWindow(hwnd);
  if (!info) return;
  std::lock_guard lock(m_lock);
  if (info->isDialog) {
    if (FindView(hwnd)) PrintLines("== " + text + " ==");
    return;
  }
  DialogView* view = FindView(info->parent);
  if (!view) return;
  if (info->role == ControlRole::kStatusLine) {
    view->status = text;
    if (m_bTerminal) {
      DrawLive();
    } else if (!text.empty()) {
      ShowStatusLine(view->hwnd, text);
    }
  } else if (info->role == ControlRole::kTextView && !text.empty()) {
    PrintLines(text);
  }
}

// On a terminal, redraws come at most once per redrawInterval, and a skipped redraw is left to
// OnRedraw. On plain output a line is printed when the tenth changes. Example: range 0..100, pos
// 37 gives tenth 3 and "Progress: 30%".
void CConsoleRenderer::OnProgressChanged(HWND control, int lower, int upper, int pos) {
  const auto info = DescribeWindow(control);
  if (!info || info->role != ControlRole::kProgressBar) return;
  std::lock_guard lock(m_lock);
  DialogView* view = FindView(info->parent);
  if (!view) return;
  const bool rangeChanged = view->lower != lower || view->upper != upper;
  view->lower = lower;
  view->upper = upper;
  view->pos = pos;
  const auto now = Clock::now();
  if (m_bTerminal) {
    if (now - m_lastDraw >= m_options.redrawInterval) {
      DrawLive();
    } else {
      m_bRedrawPending = true;
    }
    return;
  }
  // A new range starts a new phase, so its first nonzero tenth is reported again.
  if (rangeChanged) view->lastTenth = -1;
  const int tenth = Percent(lower, upper, pos) / 10;
  if (tenth == view->lastTenth) return;
  if (tenth == 0) {
    view->lastTenth = 0;  // starting (again) is not news
    return;
  }
  // Intermediate tenths are held to progressLineInterval. The first nonzero tenth after a start
  // and 100% always print, and a skipped tenth leaves lastTenth unchanged.
  if (tenth != 10 && view->lastTenth > 0 && now - view->lastProgressLine < m_options.progressLineInterval) return;
  view->lastTenth = tenth;
  view->lastProgressLine = now;
  PrintLines("Progress: " + std::to_string(tenth * 10) + "%");
}

// Used only on plain output. A line prints at once if nothing is held and the interval has passed.
// Otherwise the newest text replaces the held one, so the flusher prints only the last status of
// each interval. Another dialog's held line is written first so it is not lost.
void CConsoleRenderer::ShowStatusLine(HWND dialog, const std::string& text) {
  if (m_pendingDialog && m_pendingDialog != dialog) FlushStatusLine();  // another dialog's
  const auto now = Clock::now();
  if (!m_pendingDialog && now - m_lastStatusLine >= m_options.statusLineInterval) {
    PrintLines(text);
    m_lastStatusLine = now;
    return;
  }
  m_pendingStatus = text;
  m_pendingDialog = dialog;
  if (!m_statusFlusher.joinable()) m_statusFlusher = std::thread([this] { RunStatusFlusher(); });
  m_statusWake.notify_all();
}

// Writes the held line directly. Nothing is held on a terminal, so no live line has to be erased
// here.
void CConsoleRenderer::FlushStatusLine() {
  if (!m_pendingDialog) return;
  m_pendingDialog = nullptr;
  Write(m_pendingStatus + "\n");
  m_lastStatusLine = Clock::now();
}

// Waiting on the condition variable releases m_lock. The thread wakes on a new held line, its due
// time or shutdown, and prints the held line once statusLineInterval has passed since the last
// one.
void CConsoleRenderer::RunStatusFlusher() {
  std::unique_lock lock(m_lock);
  while (!m_bStopping) {
    if (!m_pendingDialog) {
      m_statusWake.wait(lock);
      continue;
    }
    const auto due = m_lastStatusLine + m_options.statusLineInterval;
    if (Clock::now() >= due) {
      FlushStatusLine();
    } else {
      m_statusWake.wait_until(lock, due);
    }
  }
}

void CConsoleRenderer::OnRedraw(HWND) {
  std::lock_guard lock(m_lock);
  if (m_bRedrawPending) DrawLive();
}

void CConsoleRenderer::OnBeep(UINT) {
  std::lock_guard lock(m_lock);
  if (m_bTerminal) Write("\a");
}

// ---------------------------------------------------------------------------
// Questions

bool CConsoleRenderer::IsInteractive() const { return m_bInteractive.load(); }

// Blocks until the reader queues a line or input ends; nullopt means input ended.
std::optional<std::string> CConsoleRenderer::NextLine() {
  std::unique_lock lock(m_lock);
  m_lineArrived.wait(lock, [&] { return !m_lines.empty() || m_bInputEnded; });
  if (m_lines.empty()) return std::nullopt;
  std::string line = std::move(m_lines.front());
  m_lines.pop_front();
  return line;
}

// m_questionLock lets one question at a time own the input. Stale lines are dropped so text typed
// earlier cannot answer. m_bAsking sends new lines here and keeps DrawLive from overwriting the
// prompt.
std::optional<int> CConsoleRenderer::AskMessageBox(const MessageBoxRequest_t& request) {
  std::lock_guard question(m_questionLock);
  {
    std::lock_guard lock(m_lock);
    if (m_bInputEnded) return std::nullopt;
    m_lines.clear();
    m_bAsking = true;
    PrintLines(BoxText(request));
    ClearLive();
    Write(ButtonsWithKeys(request.type) + " ? ");
  }
  std::optional<int> answer;
  while (auto line = NextLine()) {
    answer = MatchButton(request.type, *line);
    // MatchButton gives 0 when the line names no button of the box, so the question is asked
    // again. End of input leaves `answer` empty.
    if (answer && *answer) break;
    answer.reset();
    std::lock_guard lock(m_lock);
    Write("Please answer " + ButtonsWithKeys(request.type) + " ? ");
  }
  std::lock_guard lock(m_lock);
  m_bAsking = false;
  DrawLive();
  return answer;
}

// Reads one line: blank or "cancel" (any case) cancels, and any other text is returned trimmed,
// unchecked.
std::optional<FolderAnswer_t> CConsoleRenderer::AskFolder(const FolderRequest_t& request) {
  std::lock_guard question(m_questionLock);
  {
    std::lock_guard lock(m_lock);
    if (m_bInputEnded) return std::nullopt;
    m_lines.clear();
    m_bAsking = true;
    PrintLines("--- " + request.title + " ---");
    ClearLive();
    Write("Folder (an empty line cancels): ");
  }
  const auto line = NextLine();
  std::lock_guard lock(m_lock);
  m_bAsking = false;
  DrawLive();
  if (!line) return std::nullopt;
  const std::string path = Trim(*line);
  if (path.empty() || Lower(path) == "cancel") return FolderAnswer_t{true, ""};
  return FolderAnswer_t{false, path};
}

// Terminal answers are skipped since the question and the typed answer are already on screen. List
// and safe answers are printed with their source.
void CConsoleRenderer::OnMessageBoxAnswered(const MessageBoxRequest_t& request, int answer, AnswerSource source,
                                            const std::string& note) {
  if (source == AnswerSource::kTerminal) return;  // the question and the typed answer are on the screen
  std::lock_guard lock(m_lock);
  PrintLines(BoxText(request) + "[" + ButtonSetName(request.type) + "] -> " + ButtonName(answer) + " (" +
             SourceText(source, note) + ")");
}

void CConsoleRenderer::OnFolderAnswered(const FolderRequest_t& request, const FolderAnswer_t& answer,
                                        AnswerSource source, const std::string& note) {
  if (source == AnswerSource::kTerminal) return;
  std::lock_guard lock(m_lock);
  PrintLines("--- " + request.title + " ---\n-> " + (answer.cancelled ? std::string("Cancel") : answer.path) + " (" +
             SourceText(source, note) + ")");
}

// Controls are described outside m_lock. Each pressable control is shown with its key bracketed,
// for example "Search my [d]rives", or "[k] Label" when the key is not in the label. An unchanged
// prompt is not printed twice.
void CConsoleRenderer::OnDialogWaiting(HWND dialog) {
  std::string prompt;
  for (const auto& c : DescribeControls(dialog)) {
    if (!Pressable(c)) continue;
    const std::string label = ControlLabel(c);
    const std::string key = Key(c.text.empty() ? c.tooltip : c.text);
    std::string shown = label;
    if (label.empty()) {
      shown = "[" + std::to_string(c.id) + "]";  // an icon button without a tooltip: pressed by its number
    } else if (!key.empty()) {
      // Show the key inside the label where it stands, else in front.
      const auto at = Lower(label).find(key);
      shown = at == std::string::npos ? "[" + key + "] " + label
                                      : label.substr(0, at) + "[" + label.substr(at, 1) + "]" + label.substr(at + 1);
    }
    if (c.kind == ControlKind::kCheckBox) shown += c.check == BST_CHECKED ? " (on)" : " (off)";
    prompt += (prompt.empty() ? "" : "  ") + shown;
  }
  if (prompt.empty()) return;
  std::lock_guard lock(m_lock);
  DialogView* view = FindView(dialog);
  if (!view || view->lastPrompt == prompt) return;
  view->lastPrompt = prompt;
  PrintLines("Press: " + prompt);
}

// A single typed letter is first matched against the prompt's keys, then FindButtonByName gets the
// text. Either outcome clears lastPrompt, so the next wait prints the prompt again, with check
// boxes showing their new state.
void CConsoleRenderer::PressButton(HWND dialog, const std::string& typed) {
  const std::string line = Lower(Trim(typed));
  if (line.empty()) return;
  // A key first (the letters of the prompt), then a name as answers give it.
  std::optional<int> chosen;
  if (line.size() == 1) {
    for (const auto& c : DescribeControls(dialog)) {
      if (Pressable(c) && Key(c.text.empty() ? c.tooltip : c.text) == line) {
        chosen = c.id;
        break;
      }
    }
  }
  if (!chosen) chosen = FindButtonByName(dialog, line);
  if (chosen && ClickButton(dialog, *chosen, AnswerSource::kTerminal)) {
    std::lock_guard lock(m_lock);
    if (DialogView* view = FindView(dialog)) view->lastPrompt.clear();
    return;
  }
  std::lock_guard lock(m_lock);
  PrintLines("No button \"" + Trim(typed) + "\" can be pressed now.");
  if (DialogView* view = FindView(dialog)) view->lastPrompt.clear();
}

// Polls the input and the wake pipe without a timeout. A byte on the pipe ends the thread at once.
// Bytes that end without a newline wait in `pending` for the rest of their line.
void CConsoleRenderer::ReadInput() {
  std::string pending;
  char buffer[512];
  for (;;) {
    pollfd fds[2] = {{m_options.inputFd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) return;  // the renderer goes away
    const ssize_t n = ::read(m_options.inputFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      HWND dialog = nullptr;
      {
        std::lock_guard lock(m_lock);
        // While a question waits, lines go to it. Otherwise the newest dialog gets the line, and
        // PressButton runs after m_lock is released, because it takes that mutex itself.
        if (m_bAsking) {
          m_lines.push_back(std::move(line));
          m_lineArrived.notify_all();
          continue;
        }
        if (!m_views.empty()) dialog = m_views.back().hwnd;
      }
      if (dialog) PressButton(dialog, line);
    }
  }
  // End of input: nobody answers from now on.
  m_bInteractive = false;
  std::lock_guard lock(m_lock);
  m_bInputEnded = true;
  m_lineArrived.notify_all();
}

// With SIGPIPE ignored, writing to a closed output makes Write fail and stop instead of ending the
// process.
std::shared_ptr<CConsoleRenderer> InstallConsoleRenderer(ConsoleOptions_t options) {
  std::signal(SIGPIPE, SIG_IGN);
  auto renderer = std::make_shared<CConsoleRenderer>(options);
  SetRenderer(renderer);
  return renderer;
}

}  // namespace qx::ui
