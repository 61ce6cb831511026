// A library named like the binary-patch library that lacks its entry
// (RTPatchApply32), for the test of the patcher's missing-entry path.
extern "C" __attribute__((visibility("default"))) int PatchLibraryVersion() { return 1; }
