// One reset for all the state the patcher keeps for the whole process, so
// that every test starts as a fresh process would:
//  - the window model's renderer (none), answers list and transcript (empty);
//  - the run's stop flag (clear, run_state.h);
//  - the download progress record (no abort, no bytes, file text "None");
//  - the binary-patch entry and its callback (none, rtpatch_entry.h), the
//    progress callbacks of the resource patch and the item templates (none)
//    and the item templates' reported failure (forgotten);
//  - the download worker (stopped and deleted; with it goes the socket error
//    of its last failed job);
//  - the preferences read so far (forgotten).
// The installation paths are TestInstallation's (test_installation.h).
//
// ProcessStateTest resets before and after each test. Call on the test's
// main thread while no other thread runs patcher code.
#pragma once

#include <gtest/gtest.h>

namespace qx::test {

void ResetProcessState();

class ProcessStateTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetProcessState(); }
  void TearDown() override { ResetProcessState(); }
};

}  // namespace qx::test
