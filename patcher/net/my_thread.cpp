/*
 * Runs one worker thread that carries out network transfers and signature checks posted from the
 * user-interface thread. The worker is a single instance in s_pInstance, made by StartWorker and
 * deleted by StopWorker after its thread has ended. A job is posted by writing its argument
 * fields, then storing its kind under m_jobLock, then signalling the auto-reset job event. The
 * worker takes the kind with an exchange to NONE and runs the job. It publishes the outcome
 * through m_nJobResult, which the caller polls in WaitForCompletion while still dispatching window
 * messages.
 */
#include "patcher/net/my_thread.h"

#include <exception>
#include <new>

#include "patcher/base/patcher_log.h"
#include "patcher/net/transfer_progress.h"
#include "platform/format.h"
#include "platform/fs/handle.h"
#include "platform/os/event.h"
#include "platform/text.h"
#include "platform/ui/message_box.h"
#include "platform/ui/message_queue.h"

// The constructor sets this, and StopWorker clears it. The static methods reach the worker only
// through it.
MyThread_c* MyThread_c::s_pInstance = nullptr;
HANDLE MyThread_c::s_hRequestExitEvent = nullptr;

namespace {

// This is the stack size handed to CreateThread for the worker.
constexpr UINT kWorkerStackSize = 20000;
// The worker's wait also returns after 100 ms without any event.
constexpr DWORD kIdleWaitMs = 100;
constexpr DWORD kCompletionPollMs = 10;
// While waiting, the caller polls every 10 ms and dispatches messages every 100 ms, or as soon as
// a result has arrived.
constexpr DWORD kPumpIntervalMs = 100;

}  // namespace

// FALSE as the manual-reset flag makes the job event auto-reset, so one SetEvent wakes one wait.
// m_bAutoDelete is off because StopWorker deletes the object after the thread ends. The thread
// procedure and its parameter make CreateThread run ThreadProc with this object.
MyThread_c::MyThread_c(HANDLE a_hRequestExitEvent) : m_hRequestExitEvent(a_hRequestExitEvent) {
  if (s_pInstance) AfxMessageBox("s_pInstance!=NULL!");
  if (!a_hRequestExitEvent) AfxMessageBox("a_hRequestExitEvent==NULL");
  m_hJobEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  m_bAutoDelete = FALSE;
  m_pfnThreadProc = &MyThread_c::ThreadProc;
  m_pThreadParams = this;
  s_pInstance = this;
}

MyThread_c::~MyThread_c() {
  m_pSocket.reset();
  if (m_hJobEvent) CloseHandle(m_hJobEvent);
}

bool MyThread_c::StartWorker() {
  // The exit event is manual-reset, so once it is set it stays signalled for every later wait.
  s_hRequestExitEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!s_hRequestExitEvent) return false;
  // The pointer is not stored here, because the constructor registers the object in s_pInstance.
  new MyThread_c(s_hRequestExitEvent);
  if (!s_pInstance) {
    AfxMessageBox("s_pInstance==NULL!");
    return false;
  }
  return s_pInstance->CreateThread(0, kWorkerStackSize) != FALSE;
}

void MyThread_c::WaitUntilStarted() {
  // A worker whose thread could not be made never starts; nothing to wait for.
  while (s_pInstance && s_pInstance->m_hThread && !s_pInstance->m_bStarted) Sleep(10);
}

MyThread_c* MyThread_c::GetInstance() {
  if (!s_pInstance) AfxMessageBox("s_pInstance==NULL!");
  return s_pInstance;
}

bool MyThread_c::HasInstance() { return s_pInstance != nullptr; }

// The order is needed: the exit is signalled, the thread is awaited, and only then is the object
// deleted. Deleting it earlier would free state that the running thread still uses.
void MyThread_c::StopWorker() {
  if (s_hRequestExitEvent) {
    SetEvent(s_hRequestExitEvent);
    if (s_pInstance && s_pInstance->m_hThread) WaitForSingleObject(s_pInstance->m_hThread, INFINITE);
    CloseHandle(s_hRequestExitEvent);
    s_hRequestExitEvent = nullptr;
  }
  delete s_pInstance;
  s_pInstance = nullptr;
}

UINT MyThread_c::ThreadProc(LPVOID a_pParam) {
  // Sockets need this per-thread setup before the worker's socket is used.
  AfxSocketInit();
  return static_cast<UINT>(static_cast<MyThread_c*>(a_pParam)->ThreadMain());
}

void MyThread_c::SetTimeout(int a_nSeconds) {
  WriteLog(FormatString("Setting timeout to %i seconds", a_nSeconds));
  m_nTimeoutSeconds = a_nSeconds;
}

void MyThread_c::PostJob(JobKind_t a_kind, const char* a_pzName, const char* a_pzHost, int a_nPort,
                         const char* a_pzPath, const char* a_pzLocalFile) {
  WriteLog(std::string(a_pzName) + "(" + a_pzPath + ")");
  m_nJobResult = -1;
  m_sHost = a_pzHost;
  m_nPort = a_nPort;
  m_sPath = a_pzPath;
  if (a_pzLocalFile) m_sLocalFile = a_pzLocalFile;
  if (qx::StartsWithNoCase(m_sHost, "http://")) m_sHost.erase(0, 7);
  if (!m_sPath.empty() && m_sPath[0] == '/') m_sPath.erase(0, 1);
  m_nTransferError = 0;
  // A cancel meant for an earlier job does not reach this one.
  if (m_pSocket) m_pSocket->ClearPendingCancel();
  {
    CSingleLock lock(&m_jobLock, TRUE);
    m_nJobKind = a_kind;
  }
  // WaitForCompletion measures the time-out from this moment.
  m_nStartTime = _time64(nullptr);
  SetEvent(m_hJobEvent);
}

void MyThread_c::GetFile(const char* a_pzHost, int a_nPort, const char* a_pzPath, const char* a_pzLocalFile) {
  PostJob(GETFILE, "MyThread_c::GetFile", a_pzHost, a_nPort, a_pzPath, a_pzLocalFile);
}

void MyThread_c::GetFileContents(const char* a_pzHost, int a_nPort, const char* a_pzPath) {
  PostJob(GETCONTENTS, "MyThread_c::GetFileContents", a_pzHost, a_nPort, a_pzPath, nullptr);
}

void MyThread_c::GetFileSize(const char* a_pzHost, int a_nPort, const char* a_pzPath) {
  PostJob(GETLENGTH, "MyThread_c::GetFileSize", a_pzHost, a_nPort, a_pzPath, nullptr);
}

// The host, path and local-file fields are reused to carry the key, signed and signature file
// paths.
void MyThread_c::VerifySignature(const char* a_pzKeyFile, const char* a_pzSignedFile, const char* a_pzSignatureFile,
                                 SignatureCheck_t a_check) {
  m_signatureCheck = a_check;
  m_sHost = a_pzKeyFile;
  m_sPath = a_pzSignedFile;
  m_sLocalFile = a_pzSignatureFile;
  m_nJobResult = -1;
  m_nTransferError = 0;
  {
    CSingleLock lock(&m_jobLock, TRUE);
    m_nJobKind = VERIFY;
  }
  m_nTimeoutSeconds = -1;
  SetEvent(m_hJobEvent);
}

bool MyThread_c::WaitForCompletion() {
  DWORD sincePump = 0;
  while (m_nJobResult == -1) {
    const int timeout = m_nTimeoutSeconds;
    // For example, with a time-out of 20 the job is abandoned on the first poll at which 20 or
    // more seconds have passed since PostJob.
    if (timeout != -1 && _time64(nullptr) - m_nStartTime >= timeout) {
      m_nJobResult = 0;
      WriteLog(FormatString("MyThread_c::WaitForCompletion(1) : Aborted myself because of timeout (%i)", timeout));
      const int abortsBefore = m_nAbortsDone;
      if (m_pSocket) m_pSocket->SetAbort(true);
      {
        CSingleLock lock(&m_jobLock, TRUE);
        m_nJobKind = ABORT;
      }
      SetEvent(m_hJobEvent);
      // The worker takes the abort job only after the cancelled transfer has
      // returned, so once it is done nothing of the old job is left running.
      while (m_nAbortsDone == abortsBefore) Sleep(kCompletionPollMs);
      // A time-out is not the user's abort: callers tell the two apart by
      // this flag, and a later job that fails before its transfer starts
      // must not look like a user abort.
      if (m_pSocket) m_pSocket->SetAbort(false);
      m_nJobResult = 0;
      m_nTransferError = static_cast<int>(WSAETIMEDOUT);
      break;
    }
    Sleep(kCompletionPollMs);
    sincePump += kCompletionPollMs;
    if (m_nJobResult != -1 || sincePump >= kPumpIntervalMs) {
      sincePump = 0;
      qx::ui::PumpWaitingMessages();
    }
  }
  // A user abort recorded in the transfer progress turns even a finished job into a failure.
  if (GetTransferProgress().abortRequested) m_nJobResult = 0;
  return m_nJobResult != 0;
}

void MyThread_c::RunTransfer(int a_nKind) {
  static const struct {
    const char* createFailed;
    const char* createDetail;
    const char* connectFailed;
    const char* connectDetail;
  } kTexts[] = {
      {"Mythread_c::GetFile():Create() failed",
       "MyThread_c::ThreadMain(GETFILE): Couldn't create connection - GetLastError returned %i",
       "Mythread_c::GetFile():Connect() failed", "MyThread_c::ThreadMain(GETFILE): Couldn't connect to %s:%u, GetLastError(%i)!"},
      {"ThreadMain::GetContents(): Create() failed!",
       "MyThread_c::ThreadMain(GETCONTENTS): Couldn't create connection - GetLastError returned %i",
       "ThreadMain::GetContents(): connect failed",
       "MyThread_c::ThreadMain(GETCONTENTS): Couldn't connect to %s:%u, GetLastError(%i)!"},
      {nullptr, "MyThread_c::ThreadMain(GETLENGTH): Couldn't create connection - GetLastError returned %i", nullptr,
       "MyThread_c::ThreadMain(GETLENGTH): Couldn't connect to %s:%u, GetLastError(%i)!"},
  };
  // The kind must be GETFILE, GETCONTENTS or GETLENGTH, which index rows 0, 1 and 2. The null
  // texts of the size row skip that extra log line.
  const auto& texts = kTexts[a_nKind - GETFILE];
  SocketEx_c& socket = *m_pSocket;
  int result = 0;
  int error = 0;
  // Any socket left open by an earlier job is closed before a new one is created.
  socket.Close();
  if (!socket.Create()) {
    error = static_cast<int>(GetLastError());
    if (texts.createFailed) WriteLog(texts.createFailed);
    WriteLog(FormatString(texts.createDetail, error));
  } else if (!socket.Connect(m_sHost.c_str(), static_cast<UINT>(m_nPort))) {
    error = static_cast<int>(GetLastError());
    if (texts.connectFailed) WriteLog(texts.connectFailed);
    WriteLog(FormatString(texts.connectDetail, m_sHost.c_str(), static_cast<unsigned>(m_nPort), error));
  } else if (a_nKind == GETFILE) {
    result = socket.GetFile(m_sHost.c_str(), m_nPort, m_sPath.c_str(), m_sLocalFile.c_str()) ? 1 : 0;
    error = socket.GetTransferError();
    WriteLog(FormatString("Mythread_c::GetFile() returned %i", result));
  } else if (a_nKind == GETCONTENTS) {
    std::string contents;
    result = socket.GetFileContents(m_sHost.c_str(), m_nPort, m_sPath.c_str(), contents) ? 1 : 0;
    m_sContents = std::move(contents);
    error = socket.GetTransferError();
  } else {
    m_nRemoteSize = socket.GetRemoteFileSize(m_sPath.c_str(), m_sHost.c_str(), m_nPort);
    // A remote size of 0 counts as failure, so an empty file on the server cannot be told apart
    // from a failed query.
    result = m_nRemoteSize != 0 ? 1 : 0;
    error = socket.GetTransferError();
  }
  socket.Close();
  m_nTransferError = result ? 0 : error;
  // The result is stored last, after the contents, size and error, so a caller that sees it change
  // from -1 reads that job's outputs.
  m_nJobResult = result;
}

void MyThread_c::RunVerify() {
  bool valid = false;
  try {
    // With no check function the signature counts as invalid.
    valid = m_signatureCheck && m_signatureCheck(m_sHost.c_str(), m_sPath.c_str(), m_sLocalFile.c_str());
  } catch (...) {
    WriteLog("MyThread_c::ThreadMain(VERIFY): The signature check failed with an exception");
  }
  m_nJobResult = valid ? 1 : 0;
}

int MyThread_c::ThreadMain() {
  m_pSocket.reset(new (std::nothrow) SocketEx_c);
  if (!m_pSocket) AfxMessageBox("Couldn't create socket!");
  // This is set only after the socket allocation has been tried, so GetSocket already reflects it
  // when WaitUntilStarted returns.
  m_bStarted = true;

  const HANDLE waits[2] = {m_hRequestExitEvent, m_hJobEvent};
  for (;;) {
    // The exit event comes first in the array, and it is the one that ends the loop (as does
    // WAIT_FAILED). After a 100 ms timeout the kind is still read, which normally finds NONE.
    const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, kIdleWaitMs);
    if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED) return 0;
    // The exchange resets the kind to NONE, so each posted job runs once.
    const int kind = m_nJobKind.exchange(NONE);
    try {
      switch (kind) {
        case GETFILE:
        case GETCONTENTS:
        case GETLENGTH:
          if (!m_pSocket) {
            m_nJobResult = 0;
            break;
          }
          RunTransfer(kind);
          break;
        case ABORT:
          if (m_pSocket) m_pSocket->Close();
          m_nJobResult = 1;
          // This counter is what the time-out path in WaitForCompletion waits on, and it changes
          // only after the socket has been closed.
          ++m_nAbortsDone;
          break;
        case VERIFY:
          RunVerify();
          break;
        default:
          break;
      }
    } catch (const std::exception& e) {
      WriteLog(FormatString("MyThread_c::ThreadMain(): Job %i failed: %s", kind, e.what()));
      if (m_pSocket) m_pSocket->Close();
      m_nJobResult = 0;
    } catch (...) {
      WriteLog(FormatString("MyThread_c::ThreadMain(): Job %i failed", kind));
      if (m_pSocket) m_pSocket->Close();
      m_nJobResult = 0;
    }
  }
}
