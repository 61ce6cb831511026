// What reaches the disk when, as the patch library orders it: the flushes and
// renames of an apply are recorded by wrapping the C library's calls in this
// test program (a power loss is what the test cannot have), and the order is
// checked: every file that replaces a target was flushed before its rename,
// the folders whose entries changed are flushed after the renames, and nothing
// flushes the whole file system.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/rtpatch/builder.h"
#include "platform/rtpatch/rtpatch.h"
#include "platform/rtpatch/testing/tree_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

struct Event_t {
  enum Kind { kFileFlush, kFolderFlush, kRename, kUnlink, kWholeFileSystem } kind;
  ino_t inode;  // of the flushed file or folder, of the renamed file, of the folder an unlink changed
};

std::mutex s_mutex;
bool s_recording = false;
std::vector<Event_t> s_events;

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

void Record(Event_t::Kind kind, ino_t inode) {
  std::lock_guard lock(s_mutex);
  if (s_recording) s_events.push_back({kind, inode});
}

void RecordFlush(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0) Record(S_ISDIR(st.st_mode) ? Event_t::kFolderFlush : Event_t::kFileFlush, st.st_ino);
}

}  // namespace

extern "C" int fdatasync(int fd) {
  RecordFlush(fd);
  return Next<int (*)(int)>("fdatasync")(fd);
}

extern "C" int fsync(int fd) {
  RecordFlush(fd);
  return Next<int (*)(int)>("fsync")(fd);
}

extern "C" int syncfs(int fd) {
  Record(Event_t::kWholeFileSystem, 0);
  return Next<int (*)(int)>("syncfs")(fd);
}

extern "C" void sync() {
  Record(Event_t::kWholeFileSystem, 0);
  Next<void (*)()>("sync")();
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
  const int rc = Next<int (*)(int, const char*, int, const char*)>("renameat")(fromDir, from, toDir, to);
  struct stat st;
  if (rc == 0 && ::fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) Record(Event_t::kRename, st.st_ino);
  return rc;
}

extern "C" int unlinkat(int dir, const char* name, int flags) {
  const int rc = Next<int (*)(int, const char*, int)>("unlinkat")(dir, name, flags);
  struct stat st;
  if (rc == 0 && ::fstat(dir, &st) == 0) Record(Event_t::kUnlink, st.st_ino);
  return rc;
}

namespace qx::rtpatch {
namespace {

using namespace testing;

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(Durability, FilesAreFlushedBeforeTheirRenamesAndFoldersAfter) {
  qx::test::TempDir dir;
  const Tree oldTree = {{"game.exe", Binary(200000, 1)}, {"data/level.pak", Binary(90000, 2)},
                        {"data/gone.pak", "gone"}, {"same.txt", "same"}};
  Tree newTree = oldTree;
  newTree["game.exe"] = Edited(oldTree.at("game.exe"), 3);
  newTree["data/level.pak"] = Edited(oldTree.at("data/level.pak"), 4);
  newTree.erase("data/gone.pak");
  newTree["data/maps/new.map"] = Binary(30000, 5);
  WriteTree(dir / "old", oldTree);
  WriteTree(dir / "new", newTree);
  WriteTree(dir / "work", oldTree);
  std::string error;
  ASSERT_TRUE(BuildFolderPatch(dir / "old", dir / "new", dir / "p.rtp", {}, nullptr, &error)) << error;

  {
    std::lock_guard lock(s_mutex);
    s_events.clear();
    s_recording = true;
  }
  const DWORD rc = ApplyPatch(dir / "p.rtp", dir / "work", nullptr);
  std::vector<Event_t> events;
  {
    std::lock_guard lock(s_mutex);
    s_recording = false;
    events.swap(s_events);
  }
  ASSERT_EQ(rc, kOk);
  ASSERT_EQ(Snapshot(dir / "work"), Snapshot(dir / "new"));

  for (const Event_t& e : events) EXPECT_NE(e.kind, Event_t::kWholeFileSystem) << "the whole file system was flushed";

  // Each produced file: flushed, then renamed into place.
  std::size_t lastChange = 0;
  for (const char* name : {"game.exe", "data/level.pak", "data/maps/new.map"}) {
    const ino_t inode = InodeOf(dir / "work/" + name);
    bool flushed = false, renamed = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].inode != inode) continue;
      if (events[i].kind == Event_t::kFileFlush && !renamed) flushed = true;
      if (events[i].kind == Event_t::kRename) {
        renamed = true;
        lastChange = std::max(lastChange, i);
      }
    }
    EXPECT_TRUE(renamed) << name;
    EXPECT_TRUE(flushed) << name << " was not flushed before its rename";
  }
  const ino_t data = InodeOf(dir / "work/data");  // where "gone.pak" was removed
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == Event_t::kUnlink && events[i].inode == data) lastChange = std::max(lastChange, i);
  }
  // Each folder whose entries changed (a file renamed in, removed, or a folder
  // made in it): flushed after the last change.
  for (const char* folder : {"", "data", "data/maps"}) {
    const ino_t inode = InodeOf(dir / "work/" + folder);
    bool flushed = false;
    for (std::size_t i = lastChange + 1; i < events.size(); ++i) {
      flushed = flushed || (events[i].kind == Event_t::kFolderFlush && events[i].inode == inode);
    }
    EXPECT_TRUE(flushed) << "folder '" << folder << "' was not flushed after the renames";
  }
}

}  // namespace
}  // namespace qx::rtpatch
