/*
 * Tests the console renderer by pointing its output at a pipe or a pseudo terminal and collecting
 * what comes out on the other end. OutputReader gathers the bytes on its own thread, and Pty
 * supplies the terminal pair. The ConsoleTest fixture builds the options for each test and owns
 * the descriptors. Each test drives dialogs, message boxes and folder questions through the window
 * model, then checks the printed text and the transcript. Where input is needed, a second thread
 * plays the user. It waits for a prompt to appear in the output and then types a line.
 */
#include "platform/ui/console/console_renderer.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>

#include "platform/ui/controls.h"
#include "platform/ui/folder_picker.h"
#include "platform/ui/message_box.h"
#include "platform/ui/ui_test_support.h"
#include "tests/support/temp_dir.h"

namespace qx::ui::test {
namespace {

using namespace std::chrono_literals;

// Collects what is written to `fd` on a thread of its own.
class OutputReader {
 public:
  // The thread starts in the initializer list; it is declared as the last member, so fd_, stop_,
  // lock_ and text_ are already built when Run begins.
  explicit OutputReader(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~OutputReader() { Stop(); }
  // Run polls with a 10 ms timeout, so it sees stop_ within about that time; the joinable check
  // lets Stop be called again from the destructor.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string Text() {
    std::lock_guard lock(lock_);
    return text_;
  }
  // Polls the collected text every 2 ms and returns false once `limit` has passed without `piece`
  // appearing; each pass copies the whole text under the lock.
  bool WaitFor(const std::string& piece, std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Text().find(piece) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

 private:
  // A read of zero or fewer bytes, such as end of file after the writer closes a pipe, ends the
  // loop even without Stop.
  void Run() {
    char buffer[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard lock(lock_);
      text_.append(buffer, static_cast<size_t>(n));
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::string text_;
  std::thread thread_;
};

// A pseudo terminal: the program's side (slave) and the user's side (master).
struct Pty {
  // grantpt and unlockpt must come before the slave can be opened; O_NOCTTY keeps either end from
  // becoming the test process's controlling terminal.
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    ::grantpt(master);
    ::unlockpt(master);
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  // Writing on the master side is what the user types; the program reads it from the slave.
  void Type(const std::string& text) const { EXPECT_EQ(::write(master, text.data(), text.size()), ssize_t(text.size())); }
  int master = -1;
  int slave = -1;
};

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Each test: the renderer writes into a pipe or a pseudo terminal whose other
// end a reader collects. TearDown takes the renderer away, stops the reader
// and closes what the test left open.
class ConsoleTest : public UiTest {
 protected:
  // The renderer is taken away first so that its threads stop and any waiting status is written
  // while the reader still collects and the descriptors are still open.
  void TearDown() override {
    SetRenderer(nullptr);
    if (m_reader) m_reader->Stop();
    // Descriptors already closed by PipeText or CloseInput were set to -1, so none is closed
    // twice.
    for (int* fd : {&m_nOutput, &m_nOutputEnd, &m_nInput, &m_nInputEnd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    UiTest::TearDown();
  }

  // Output into a pipe (no terminal); input from a pipe the test writes to
  // (TypeEnd) when asked, else none.
  ConsoleOptions_t PipeOptions(bool a_bWithInput = false) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    m_nOutputEnd = out[0];
    m_nOutput = out[1];
    m_reader = std::make_unique<OutputReader>(m_nOutputEnd);
    ConsoleOptions_t options;
    options.outputFd = m_nOutput;
    // -1 means no input unless the caller asks for an input pipe below.
    options.inputFd = -1;
    if (a_bWithInput) {
      int in[2];
      EXPECT_EQ(::pipe(in), 0);
      m_nInput = in[0];
      m_nInputEnd = in[1];
      options.inputFd = m_nInput;
    }
    return options;
  }
  // Output (and, when asked, input) on a pseudo terminal.
  ConsoleOptions_t TerminalOptions(bool a_bWithInput) {
    // The reader takes the master side; the renderer writes to, and optionally reads from, the
    // slave side, so isatty holds for it.
    m_reader = std::make_unique<OutputReader>(m_pty.master);
    ConsoleOptions_t options;
    options.outputFd = m_pty.slave;
    options.inputFd = a_bWithInput ? m_pty.slave : -1;
    return options;
  }
  // The whole output of a pipe: the program's end is closed and the reader
  // waits for `a_sLast` before it stops.
  std::string PipeText(const std::string& a_sLast) {
    ::close(m_nOutput);
    m_nOutput = -1;
    // Closing the program's end lets the reader reach end of file; waiting for the last expected
    // piece first keeps Stop from cutting off output still in the pipe.
    m_reader->WaitFor(a_sLast);
    m_reader->Stop();
    return m_reader->Text();
  }
  // The user goes away: the test's end of the input pipe is closed.
  void CloseInput() {
    ::close(m_nInputEnd);
    m_nInputEnd = -1;
  }

  OutputReader& Reader() { return *m_reader; }

  Pty m_pty;

 private:
  std::unique_ptr<OutputReader> m_reader;
  int m_nOutput = -1, m_nOutputEnd = -1, m_nInput = -1, m_nInputEnd = -1;
};

// The renderer lives in an inner scope so the test's own reference is gone before PipeText closes
// the output.
TEST_F(ConsoleTest, PlainOutputHasLinesAndNoBarSpam) {
  {
    auto renderer = std::make_shared<CConsoleRenderer>(PipeOptions());
    EXPECT_FALSE(renderer->IsTerminal()) << "a pipe is not a terminal";
    EXPECT_FALSE(renderer->IsInteractive());
    SetRenderer(renderer);

    TestDialog dialog;
    ASSERT_TRUE(dialog.Create(kTestDialog));
    dialog.SetDlgItemText(kStatus, "Checking status...");
    auto* bar = static_cast<CProgressCtrl*>(dialog.GetDlgItem(kProgress));
    bar->SetRange32(0, 1000);
    // A thousand positions cross every tenth, yet with the default 1000 ms progressLineInterval
    // only the first tenth is printed, plus the full 100 % that always is.
    for (int i = 0; i <= 1000; ++i) bar->SetPos(i);
    dialog.SetWindowText("Test Window - Local version: 15.1");
    dialog.SetDlgItemText(kStatus, "Patching all done.");
    // Output is a pipe and there is no input, so the box gets its safe answer, No, as the expected
    // text shows.
    MessageBoxA(dialog.m_hWnd, "Are you sure you want to cancel ?", "QuorvexPatcher", MB_YESNO);
    TestDialog about(kAboutDialog);
    ASSERT_TRUE(about.Create(kAboutDialog));
    about.DestroyWindow();
    dialog.DestroyWindow();
    SetRenderer(nullptr);
  }
  EXPECT_EQ(PipeText("Test Version 1.0\n"),
            "== Test Window ==\n"
            "Ready.\n"
            "Checking status...\n"
            "Progress: 10%\n"
            "Progress: 100%\n"
            "== Test Window - Local version: 15.1 ==\n"
            "Patching all done.\n"
            "--- QuorvexPatcher ---\n"
            "Are you sure you want to cancel ?\n"
            "[Yes/No] -> No (the safe answer: nobody to answer)\n"
            "== About Test ==\n"
            "Test Version 1.0\n");
}

TEST_F(ConsoleTest, PlainProgressLinesFollowTenthsWhenNotHurried) {
  ConsoleOptions_t options = PipeOptions();
  // With a zero interval, every new tenth gets a line, so the count follows the bar exactly.
  options.progressLineInterval = 0ms;
  SetRenderer(std::make_shared<CConsoleRenderer>(options));
  TestDialog dialog;
  ASSERT_TRUE(dialog.Create(kTestDialog));
  auto* bar = static_cast<CProgressCtrl*>(dialog.GetDlgItem(kProgress));
  for (int i = 0; i < 14; ++i) bar->StepIt();  // an activity bar going round
  dialog.DestroyWindow();
  SetRenderer(nullptr);
  const std::string text = PipeText("Progress: 40%\n");
  EXPECT_EQ(Count(text, "Progress: "), 14u) << text;  // 10..100, then round again to 40
  // The bar wraps back after reaching full, so 100 % is printed once even though it is passed on
  // the way round.
  EXPECT_EQ(Count(text, "Progress: 100%"), 1u);
}

TEST_F(ConsoleTest, TerminalRedrawsOneLineInPlaceAndThrottlesTheBar) {
  ConsoleOptions_t options = TerminalOptions(false);
  options.interactive = false;
  // With 50 columns the live line is cut to 49 characters, as checked below.
  options.width = 50;
  auto renderer = std::make_shared<CConsoleRenderer>(options);
  EXPECT_TRUE(renderer->IsTerminal());
  SetRenderer(renderer);
  TestDialog dialog;
  ASSERT_TRUE(dialog.Create(kTestDialog));
  dialog.SetDlgItemText(kStatus, "Patching resource database ( V15-1-V15-2 )... and a long tail");
  auto* bar = static_cast<CProgressCtrl*>(dialog.GetDlgItem(kProgress));
  bar->SetRange32(0, 1000);
  // The clear-to-end sequence of the first draw is waited for and counted first, so the bound
  // below counts only redraws caused by the thousand positions.
  ASSERT_TRUE(Reader().WaitFor("\x1b[K"));
  const size_t before = Count(Reader().Text(), "\x1b[K");
  for (int i = 0; i <= 1000; ++i) bar->SetPos(i);
  dialog.RedrawWindow();  // draws what the throttle held back
  ASSERT_TRUE(Reader().WaitFor("[####################] 100% Patching"));
  const std::string text = Reader().Text();
  // The 100 ms redrawInterval holds back bar-only changes, so 1001 positions give only a handful
  // of redraws; the RedrawWindow above forces the final state out.
  EXPECT_LT(Count(text, "\x1b[K") - before, 10u) << "a thousand steps are not a thousand redraws";
  // The live line is cut to the terminal's width.
  const size_t last = text.rfind('\r');
  // The last live line lies between the final carriage return and the clear sequence that follows
  // it.
  const std::string line = text.substr(last + 1, text.find("\x1b[K", last) - last - 1);
  EXPECT_EQ(line.size(), 49u) << line;
  // The beep reaches the terminal as a BEL character.
  MessageBeep(0);
  ASSERT_TRUE(Reader().WaitFor("\a"));
  dialog.DestroyWindow();
}

TEST_F(ConsoleTest, QuestionsAreAnsweredAtTheTerminal) {
  qx::test::TempDir dir;
  auto renderer = std::make_shared<CConsoleRenderer>(TerminalOptions(true));
  ASSERT_TRUE(renderer->IsInteractive()) << "input and output are a terminal";
  SetRenderer(renderer);

  std::thread user([&] {
    ASSERT_TRUE(Reader().WaitFor("[Y]es [N]o ? "));
    // "maybe" names no button, so the question is asked again with "Please answer".
    m_pty.Type("maybe\n");
    ASSERT_TRUE(Reader().WaitFor("Please answer [Y]es [N]o ? "));
    // "n" is the first letter of No, which selects IDNO.
    m_pty.Type("n\n");
    ASSERT_TRUE(Reader().WaitFor("Folder (an empty line cancels): "));
    m_pty.Type(dir.str() + "\n");
  });
  EXPECT_EQ(MessageBoxA(nullptr, "Take a backup?", "QuorvexPatcher", MB_YESNO), IDNO);
  EXPECT_EQ(BrowseForFolder("Select a folder to backup the patch to:"), dir.str());
  user.join();
  EXPECT_EQ(CTranscript::Instance().Entries(TranscriptKind::kMessageBox).back().source, AnswerSource::kTerminal);
  EXPECT_EQ(CTranscript::Instance().Entries(TranscriptKind::kFolder).back().source, AnswerSource::kTerminal);

  // A waiting dialog lists its buttons; a key presses one.
  std::thread clicker([&] {
    // The check box shows its state, and the icon button without a tooltip is listed by its
    // control id, 1001.
    ASSERT_TRUE(Reader().WaitFor("Press: Close when [d]one (off)  [C]ancel  [S]tart  [1001]"));
    m_pty.Type("1001\n");
    // "x" matches no button, so a notice is printed and no click is recorded; the three clicks are
    // therefore 1001, the check box and Cancel.
    m_pty.Type("x\n");
    ASSERT_TRUE(Reader().WaitFor("No button \"x\" can be pressed now."));
    // "d" is the letter after '&' in the check box text; pressing it toggles the state from off to
    // on.
    m_pty.Type("d\n");
    ASSERT_TRUE(Reader().WaitFor("Close when [d]one (on)"));
    m_pty.Type("cancel\n");
  });
  TestDialog dialog;
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  clicker.join();
  const auto clicks = CTranscript::Instance().Entries(TranscriptKind::kClick);
  ASSERT_EQ(clicks.size(), 3u);
  EXPECT_EQ(clicks[2].text, "Cancel");
  EXPECT_EQ(clicks[2].source, AnswerSource::kTerminal);
  const auto events = dialog.Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "command 1001"), events.end()) << "the icon button by its id";
}

TEST_F(ConsoleTest, EndOfInputLeavesTheSafeAnswers) {
  ConsoleOptions_t options = PipeOptions(true);
  // Forcing interactive on a pipe lets the test play the user; isatty alone would say no.
  options.interactive = true;  // a user behind a pipe, as a test drives it
  auto renderer = std::make_shared<CConsoleRenderer>(options);
  SetRenderer(renderer);
  std::thread user([&] {
    ASSERT_TRUE(Reader().WaitFor("[R]etry [C]ancel ? "));
    // Closing the write end gives the reader end of input, so the renderer stops being interactive
    // and the pending box falls back to Cancel.
    CloseInput();  // the user goes away
  });
  EXPECT_EQ(MessageBoxA(nullptr, "Download failed.", "QuorvexPatcher", MB_RETRYCANCEL), IDCANCEL);
  user.join();
  EXPECT_FALSE(renderer->IsInteractive());
  EXPECT_EQ(CTranscript::Instance().Entries(TranscriptKind::kMessageBox).back().note, "no answer from the user");
  // No longer interactive, the next box gets its safe answer at once, without waiting for input.
  EXPECT_EQ(MessageBoxA(nullptr, "Again?", "QuorvexPatcher", MB_OKCANCEL), IDCANCEL);
}

TEST_F(ConsoleTest, PlainOutputCoalescesFastStatusLinesButShowsTheLastSoon) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  OutputReader reader(out[0]);
  ConsoleOptions_t options;
  options.outputFd = out[1];
  options.inputFd = -1;
  options.statusLineInterval = 200ms;
  SetRenderer(std::make_shared<CConsoleRenderer>(options));
  TestDialog dialog;
  ASSERT_TRUE(dialog.Create(kTestDialog));
  const auto start = std::chrono::steady_clock::now();
  // Two thousand statuses in a tight loop arrive much faster than the 200 ms interval, so most are
  // replaced while waiting.
  for (int i = 0; i < 2000; ++i) dialog.SetDlgItemText(kStatus, "Scanning folder " + std::to_string(i) + " Please wait");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The last status stays on the window: it is printed once the interval has
  // passed, with nothing else happening.
  ASSERT_TRUE(reader.WaitFor("Scanning folder 1999 Please wait\n"));
  // A pause longer than the interval means the next status is printed at once; the 150 ms wait
  // limit, shorter than the interval, shows it was not held back.
  std::this_thread::sleep_for(250ms);
  dialog.SetDlgItemText(kStatus, "User aborted seach.");  // after a pause: at once
  ASSERT_TRUE(reader.WaitFor("User aborted seach.\n", 150ms));
  dialog.DestroyWindow();
  SetRenderer(nullptr);
  ::close(out[1]);
  reader.Stop();
  ::close(out[0]);
  const std::string text = reader.Text();
  // About one line per interval is allowed, plus slack for the first line shown at once and for
  // timing.
  EXPECT_LE(Count(text, "Scanning folder"), static_cast<size_t>(elapsed / 200ms) + 3) << text;
  EXPECT_EQ(Count(text, "Scanning folder 1999"), 1u);
  // The last occurrence of the folder-0 line is the first scanning line, so that line was printed
  // exactly once and before any other.
  EXPECT_EQ(text.rfind("Scanning folder 0 Please wait\n"), text.find("Scanning folder")) << "the first shows at once";
  // Console output is coalesced, but the transcript still holds all 2000 scan texts.
  EXPECT_EQ(TranscriptTexts(TranscriptKind::kStatus).size(), 2002u) << "the transcript keeps every status";
}

// This test builds its own Pty and reader rather than using the fixture's, and removes the
// renderer before stopping the reader so nothing is written to a finished reader.
TEST_F(ConsoleTest, IconButtonsAreShownAndPressedByTheirTooltip) {
  Pty pty;
  OutputReader reader(pty.master);
  ConsoleOptions_t options;
  options.outputFd = pty.slave;
  options.inputFd = pty.slave;
  auto renderer = std::make_shared<CConsoleRenderer>(options);
  SetRenderer(renderer);
  std::thread user([&] {
    ASSERT_TRUE(reader.WaitFor("Press: [B]rowse...  Search my [d]rives  Search the [n]etwork  [C]ancel  [I]nstall"));
    // "brow" is a unique first part of the tooltip "Browse...", so it presses the icon button.
    pty.Type("brow\n");
    // "search t" is a first part of only "Search the network", so that button is pressed.
    pty.Type("search t\n");
    pty.Type("search\n");  // two buttons begin so
    ASSERT_TRUE(reader.WaitFor("No button \"search\" can be pressed now."));
    pty.Type("c\n");
  });
  TestDialog dialog(kSearchDialog);
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  user.join();
  EXPECT_EQ(TranscriptTexts(TranscriptKind::kClick), (std::vector<std::string>{"Browse...", "Search the network", "Cancel"}));
  SetRenderer(nullptr);
  renderer.reset();
  reader.Stop();
}

}  // namespace
}  // namespace qx::ui::test
