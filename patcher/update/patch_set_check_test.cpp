// The signature job as a patch set's verification runs it: the worker with
// the real signature check, against keys and signatures made in the test.
#include <string>

#include <gtest/gtest.h>

#include "patcher/integrity/integrity_test_support.h"
#include "patcher/integrity/signature.h"
#include "patcher/net/my_thread.h"
#include "patcher/net/worker_jobs.h"
#include "tests/support/test_installation.h"

namespace {

// Each case sends one signature job to the worker, so the worker must be running before the loop
// and is stopped after it. Only the key that made the signature passes, with the file that was
// signed and that file's own signature; every other pairing must come back false.
TEST(SignatureJob, AcceptsOnlyAValidSignatureAndSurvivesBadKeys) {
  qx::test::TestInstallation install;
  ASSERT_TRUE(MyThread_c::StartWorker());
  MyThread_c::WaitUntilStarted();

  qx::test::TestSigner_c signer;
  // The signer signs exactly these bytes, so V1.SIG is valid for V1.CHK and for no other file.
  const std::string list = "V1.RTP:0123456789abcdef0123456789abcdef\n";
  qx::test::WriteBytes(install / "key.pub", signer.PublicKeyHex());
  qx::test::WriteBytes(install / "V1.CHK", list);
  qx::test::WriteBytes(install / "V1.SIG", signer.SignHex(list));
  qx::test::WriteBytes(install / "bad.pub", "not a key at all");

  // The last case checks the signature against the signature file itself, which is not what was
  // signed.
  struct Case {
    const char* key;
    const char* signedFile;
    const char* signature;
    bool valid;
  } cases[] = {
      {"key.pub", "V1.CHK", "V1.SIG", true},
      {"key.pub", "V1.CHK", "missing.SIG", false},
      {"missing.pub", "V1.CHK", "V1.SIG", false},
      {"bad.pub", "V1.CHK", "V1.SIG", false},
      {"key.pub", "V1.SIG", "V1.SIG", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qx::net::WorkerVerifySignature(c.key, c.signedFile, c.signature, &VerifyFileSignature), c.valid)
        << c.key << " " << c.signedFile << " " << c.signature;
  }
  MyThread_c::StopWorker();
}

}  // namespace
