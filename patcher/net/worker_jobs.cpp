/*
 * Thin wrappers that post one job to the download worker, wait in WaitForCompletion and return the
 * job's success; each fails at once when no worker instance exists. Contents and remote size are
 * read from the worker after the wait, and only when the job succeeded. Time-out and abort go
 * straight to the worker or its socket, while TransferAborted reads the shared transfer-progress
 * flag instead.
 */
#include "patcher/net/worker_jobs.h"

#include "patcher/net/my_thread.h"
#include "patcher/net/socket_ex.h"
#include "patcher/net/transfer_progress.h"

namespace qx::net {

namespace {

// The worker, or null without one (no message: a job without a worker simply fails).
MyThread_c* Worker() { return MyThread_c::HasInstance() ? MyThread_c::GetInstance() : nullptr; }

}  // namespace

bool WorkerGetFile(const std::string& a_sHost, int a_nPort, const std::string& a_sPath, const std::string& a_sLocalFile) {
  MyThread_c* worker = Worker();
  if (worker == nullptr) return false;
  worker->GetFile(a_sHost.c_str(), a_nPort, a_sPath.c_str(), a_sLocalFile.c_str());
  return worker->WaitForCompletion();
}

bool WorkerGetContents(const std::string& a_sHost, int a_nPort, const std::string& a_sPath, std::string& a_rsContents) {
  MyThread_c* worker = Worker();
  if (worker == nullptr) return false;
  worker->GetFileContents(a_sHost.c_str(), a_nPort, a_sPath.c_str());
  if (!worker->WaitForCompletion()) return false;
  // Read only after a successful wait; on failure a_rsContents, like a_rnSize below, is left
  // unchanged.
  a_rsContents = worker->GetContents();
  return true;
}

bool WorkerGetSize(const std::string& a_sHost, int a_nPort, const std::string& a_sPath, std::int32_t& a_rnSize) {
  MyThread_c* worker = Worker();
  if (worker == nullptr) return false;
  worker->GetFileSize(a_sHost.c_str(), a_nPort, a_sPath.c_str());
  if (!worker->WaitForCompletion()) return false;
  a_rnSize = worker->GetRemoteSize();
  return true;
}

bool WorkerVerifySignature(const std::string& a_sKeyFile, const std::string& a_sSignedFile,
                           const std::string& a_sSignatureFile, SignatureCheck_t a_check) {
  MyThread_c* worker = Worker();
  if (worker == nullptr) return false;
  worker->VerifySignature(a_sKeyFile.c_str(), a_sSignedFile.c_str(), a_sSignatureFile.c_str(), a_check);
  return worker->WaitForCompletion();
}

void WorkerSetTimeout(int a_nSeconds) {
  // Ignored when no worker exists.
  if (MyThread_c* worker = Worker()) worker->SetTimeout(a_nSeconds);
}

int WorkerLastSocketError() {
  // The worker keeps it: 0 after a job that succeeded, the failed transfer's otherwise.
  const MyThread_c* worker = Worker();
  // 0 also when there is no worker, the same value as after a successful job.
  return worker ? worker->GetLastTransferError() : 0;
}

bool TransferAborted() { return GetTransferProgress().abortRequested.load(); }

void AbortTransfer() {
  if (MyThread_c* worker = Worker()) {
    // Does nothing when the worker has no socket.
    if (SocketEx_c* socket = worker->GetSocket()) socket->SetAbort(true);
  }
}

}  // namespace qx::net
