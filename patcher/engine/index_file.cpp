/*
 * Keeps a B+tree of 64-bit keys and per-size-class lists of free data-file slots inside the pages
 * of one file, which is mapped shared into memory. Open and Map set up the mapping, Reset writes
 * the header for an empty tree, and Reserve and Grow extend the file before a change so that
 * AllocPage can hand out pages from the mapping without growing it. Lookups (Find, First, Last,
 * After) go through Descend, LeafAt and InnerAt, which check every page number and node count
 * against the header and the mapping and answer kDamaged instead of reading out of range. Insert,
 * Erase, BulkLoad, PushFree and PopFree change pages in place and share the free-page chain rooted
 * in the header. CheckTree walks the tree and every chain to verify ordering, counts and page use.
 */
#include "patcher/engine/index_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "patcher/engine/data_file.h"

namespace qx::engine {

using namespace format;

namespace {

// Pages a reset index starts with; Grow also never grows the file by fewer than this many pages.
constexpr uint32_t kInitialPages = 16;
constexpr uint64_t kMaxGrowthPages = 4096;  // grow by at most 16 MiB at a time

// Formats a CheckTree finding with the page it concerns; snprintf cuts text that does not fit the
// 96-byte buffer instead of writing past it.
std::string Describe(const char* what, uint32_t page) {
  char text[96];
  std::snprintf(text, sizeof(text), "%s (page %u)", what, page);
  return text;
}

}  // namespace

IndexFile::~IndexFile() { Close(); }

// Any earlier mapping is dropped first, so one object can be reopened on another path. Read-only
// opens go through OpenForReading; otherwise the file is opened read-write and created with mode
// 0644 when `create` is set.
int IndexFile::Open(const std::string& path, bool create, bool readOnly) {
  Close();
  int fd = readOnly ? OpenForReading(path) : ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
  if (fd < 0) return errno;
  m_readOnly = readOnly;
  struct stat st;
  // When fstat succeeds on a file that is not regular, errno may be zero, so EINVAL is reported
  // instead.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = errno ? errno : EINVAL;
    ::close(fd);
    return e;
  }
  m_fd = fd;
  // A failed mapping closes the descriptor again, so the object is left closed rather than half
  // open.
  int rc = Map(static_cast<uint64_t>(st.st_size));
  if (rc != 0) Close();
  return rc;
}

// Each field is reset after it is released, so a second call does nothing.
void IndexFile::Close() {
  if (m_map) ::munmap(m_map, m_mapSize);
  m_map = nullptr;
  m_mapSize = 0;
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

// Rounds `size` down to whole pages and maps, remaps or unmaps to match: 70000 bytes with
// 4096-byte pages gives 17 pages, 69632 bytes.
int IndexFile::Map(uint64_t size) {
  size = size / kPageSize * kPageSize;
  if (size == m_mapSize) return 0;
  if (size == 0) {
    if (m_map) ::munmap(m_map, m_mapSize);
    m_map = nullptr;
    m_mapSize = 0;
    return 0;
  }
  void* p;
  // mremap may move the mapping, so any pointer into the old m_map is invalid after a call that
  // changes the size.
  if (m_map) {
    p = ::mremap(m_map, m_mapSize, size, MREMAP_MAYMOVE);
  } else {
    // MAP_SHARED makes writes reach the file and every other process mapping it; a read-only file
    // is mapped without write permission.
    p = ::mmap(nullptr, size, m_readOnly ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
  }
  // On failure m_map and m_mapSize keep the previous mapping.
  if (p == MAP_FAILED) return errno;
  m_map = static_cast<uint8_t*>(p);
  m_mapSize = size;
  return 0;
}

// Reads only the first page: magic, layout, page size and salt must match, and every page number
// the header holds must be below pageCount, which may not exceed the mapped pages.
bool IndexFile::HeaderSound(uint64_t salt) const {
  if (!m_map || m_mapSize < kPageSize) return false;
  const IndexHeader* h = Header();
  if (std::memcmp(h->magic, kIndexMagic, sizeof(kIndexMagic)) != 0) return false;
  if (h->layoutVersion != kLayoutVersion || h->pageSize != kPageSize || h->salt != salt) return false;
  // Page 0 is the header itself, so at least one page is always counted.
  if (h->pageCount < 1 || h->pageCount > MappedPages()) return false;
  // A zero root means an empty tree of height zero; a nonzero root needs a nonzero height, and the
  // reverse.
  if (h->height > kMaxHeight || (h->root == 0) != (h->height == 0) || h->root >= h->pageCount) return false;
  if (h->freePageHead >= h->pageCount) return false;
  for (uint32_t head : h->classHeads) {
    if (head >= h->pageCount) return false;
  }
  // dataEnd must lie past the data file's header, within the largest data file, and on the slot
  // alignment.
  if (h->dataEnd < kDataHeaderSize || h->dataEnd > kMaxDataFileSize || h->dataEnd % kSlotAlign != 0) return false;
  return true;
}

int IndexFile::Reset(uint64_t salt, bool truncate) {
  // The change sequence and the opener count belong to the processes using the
  // pair, not to the tree: they survive a reset.
  uint64_t sequence = (m_map && m_mapSize >= kPageSize) ? Header()->changeSequence : 0;
  uint64_t openers = (m_map && m_mapSize >= kPageSize) ? Header()->openers : 0;
  // Truncating to zero discards every old page before the file is extended to kInitialPages
  // zero-filled pages; the old mapping is dropped because the file beneath it was replaced.
  if (truncate) {
    if (::ftruncate(m_fd, 0) != 0 || ::ftruncate(m_fd, kInitialPages * kPageSize) != 0) return errno;
    if (m_map) {
      ::munmap(m_map, m_mapSize);
      m_map = nullptr;
      m_mapSize = 0;
    }
    int rc = Map(kInitialPages * kPageSize);
    if (rc != 0) return rc;
  } else if (m_mapSize < kInitialPages * kPageSize) {
    int rc = Grow(kInitialPages);
    if (rc != 0) return rc;
  }
  // Only the header page is cleared, which also zeroes root, height and the free-list heads;
  // pageCount 1 marks every other page as unallocated, and AllocPage zeroes each one as it hands
  // it out.
  std::memset(m_map, 0, kPageSize);
  IndexHeader* h = Header();
  std::memcpy(h->magic, kIndexMagic, sizeof(kIndexMagic));
  h->layoutVersion = kLayoutVersion;
  h->pageSize = kPageSize;
  h->salt = salt;
  h->changeSequence = sequence;
  h->openers = openers;
  h->clean = 0;
  h->pageCount = 1;
  h->dataEnd = kDataHeaderSize;
  h->nextSequence = 1;
  return 0;
}

// Returns true at once while pageCount fits the mapping; otherwise it remaps at the file's current
// size, which another process may have extended, and reports whether the header fits now.
bool IndexFile::Refresh() {
  if (!m_map) return false;
  if (Header()->pageCount <= MappedPages()) return true;
  struct stat st;
  if (::fstat(m_fd, &st) != 0) return false;
  if (Map(static_cast<uint64_t>(st.st_size)) != 0) return false;
  return Header()->pageCount <= MappedPages();
}

int IndexFile::Grow(uint64_t minPages) {
  // Another process may have grown the file past this process's mapping, and may
  // use the pages it added: the file only ever grows here, from its own size.
  struct stat st;
  if (::fstat(m_fd, &st) != 0) return errno;
  // The current size is the larger of the mapping and the file, so a file grown elsewhere is never
  // shrunk by this call.
  uint64_t current = std::max<uint64_t>(MappedPages(), static_cast<uint64_t>(st.st_size) / kPageSize);
  // Enough pages exist already: the mapping is only brought up to the file's size.
  if (current >= minPages) return Map(current * kPageSize);
  // The file doubles, but grows by at least kInitialPages, at most kMaxGrowthPages, and never to
  // fewer than minPages: 5 pages become 21, 100 become 200, and 10000 become 14096.
  uint64_t pages = std::max<uint64_t>(minPages, current + std::min<uint64_t>(std::max<uint64_t>(current, kInitialPages), kMaxGrowthPages));
  // Page numbers are 32-bit, so a page count above 2^32-1 is refused with EFBIG.
  if (pages > 0xffffffffULL) return EFBIG;
  if (::ftruncate(m_fd, static_cast<off_t>(pages * kPageSize)) != 0) return errno;
  return Map(pages * kPageSize);
}

int IndexFile::Reserve(uint32_t pages) {
  // Counts from pageCount because AllocPage takes fresh pages only from the mapping. Reserving
  // before a change lets the splits inside Insert find their pages without calling Grow.
  uint64_t need = uint64_t{Header()->pageCount} + pages;
  if (need <= MappedPages()) return 0;
  return Grow(need);
}

// Cuts the file to pageCount pages, at least the header page, and remaps; nothing happens when the
// file is no larger than that.
int IndexFile::TrimFile() {
  uint64_t pages = std::max<uint64_t>(Header()->pageCount, 1);
  if (pages >= MappedPages()) return 0;
  if (::ftruncate(m_fd, static_cast<off_t>(pages * kPageSize)) != 0) return errno;
  return Map(pages * kPageSize);
}

int IndexFile::Sync() {
  // Flushes the whole mapping synchronously; with no mapping there is nothing to flush and 0 is
  // returned.
  if (m_map && ::msync(m_map, m_mapSize, MS_SYNC) != 0) return errno;
  return 0;
}

// ---------------------------------------------------------------------------
// Pages

bool IndexFile::PageUsable(uint32_t page) const {
  // Page 0 is the header and never a node; a page must also be below pageCount and mapped, since
  // another process may have raised pageCount past this process's mapping.
  return page >= 1 && page < Header()->pageCount && page < MappedPages();
}

// A leaf is returned only when it is usable, typed as a leaf and its count fits the capacity, so
// callers may index keys[0..count) without further checks.
const LeafNode* IndexFile::LeafAt(uint32_t page) const {
  if (!PageUsable(page)) return nullptr;
  const LeafNode* leaf = reinterpret_cast<const LeafNode*>(Page(page));
  if (leaf->h.type != kLeafNode || leaf->h.count > kLeafCapacity) return nullptr;
  return leaf;
}

const InnerNode* IndexFile::InnerAt(uint32_t page) const {
  if (!PageUsable(page)) return nullptr;
  const InnerNode* inner = reinterpret_cast<const InnerNode*>(Page(page));
  if (inner->h.type != kInnerNode || inner->h.count > kInnerCapacity) return nullptr;
  return inner;
}

// Takes the head of the free-page chain when it is usable, else the next page past pageCount if
// the mapping holds it; returns 0 when neither works. The page is always zeroed before return.
uint32_t IndexFile::AllocPage() {
  IndexHeader* h = Header();
  uint32_t page = 0;
  if (h->freePageHead != 0 && PageUsable(h->freePageHead)) {
    page = h->freePageHead;
    uint32_t next = reinterpret_cast<NodeHeader*>(Page(page))->next;
    // A next link at or beyond pageCount ends the chain instead of being followed.
    h->freePageHead = (next < h->pageCount) ? next : 0;
  } else {
    // An unusable head drops the whole chain: its pages are lost rather than followed.
    h->freePageHead = 0;
    // No growth happens here; without a prior Reserve, running past the mapping yields 0 and the
    // change fails.
    if (h->pageCount >= MappedPages()) return 0;
    page = h->pageCount++;
  }
  std::memset(Page(page), 0, kPageSize);
  return page;
}

void IndexFile::FreePage(uint32_t page) {
  // Page numbers that are not usable (0, unallocated or unmapped) are ignored; a freed page is
  // cleared, typed unused and pushed on the free-page chain.
  if (!PageUsable(page)) return;
  NodeHeader* node = reinterpret_cast<NodeHeader*>(Page(page));
  std::memset(Page(page), 0, kPageSize);
  node->type = kUnusedPage;
  node->next = Header()->freePageHead;
  Header()->freePageHead = page;
}

// ---------------------------------------------------------------------------
// Lookups

bool IndexFile::Descend(uint64_t key, Path* path) const {
  // Each level records the page and the index taken, so Insert and Erase can walk back up the same
  // path.
  path->clear();
  const IndexHeader* h = Header();
  // An empty tree gives an empty path and true; callers tell that apart from damage by
  // path.empty().
  if (h->height == 0) return true;
  // Path holds at most kMaxHeight steps, so a taller tree counts as damaged.
  if (h->height > kMaxHeight) return false;
  uint32_t page = h->root;
  for (uint32_t level = 0; level < h->height; ++level) {
    if (level + 1 == h->height) {
      const LeafNode* leaf = LeafAt(page);
      if (!leaf) return false;
      // lower_bound gives the slot holding `key` or where it would go: with keys 10, 20, 30, key
      // 20 gives slot 1 and key 25 gives slot 2.
      uint32_t slot = static_cast<uint32_t>(std::lower_bound(leaf->keys, leaf->keys + leaf->h.count, key) - leaf->keys);
      path->push_back({page, slot});
      return true;
    }
    const InnerNode* inner = InnerAt(page);
    if (!inner) return false;
    // upper_bound picks the child whose range holds `key`, child i holding keys from keys[i-1] up
    // to but not including keys[i]: with separators 10 and 20, key 20 gives child 2.
    uint32_t index = static_cast<uint32_t>(std::upper_bound(inner->keys, inner->keys + inner->h.count, key) - inner->keys);
    path->push_back({page, index});
    // The child page is not checked here; LeafAt or InnerAt checks it on the next round.
    page = inner->children[index];
  }
  return false;
}

IndexFile::Result IndexFile::Find(uint64_t key, LeafValue* value) const {
  Path path;
  if (!Descend(key, &path)) return Result::kDamaged;
  if (path.empty()) return Result::kMissing;
  // Looked at again: another process may have changed the page since the descent.
  const LeafNode* leaf = LeafAt(path.back().page);
  if (!leaf) return Result::kDamaged;
  uint32_t slot = path.back().slot;
  // A slot equal to count (key above every key in the leaf) or holding a larger key both mean the
  // key is absent.
  if (slot < leaf->h.count && leaf->keys[slot] == key) {
    *value = leaf->values[slot];
    return Result::kFound;
  }
  return Result::kMissing;
}

// Follows the leftmost or rightmost child at each inner level down to a leaf and returns its first
// or last entry.
IndexFile::Result IndexFile::Edge(bool last, IndexEntry* entry) const {
  const IndexHeader* h = Header();
  if (h->height == 0) return Result::kMissing;
  uint32_t page = h->root;
  for (uint32_t level = 0; level + 1 < h->height; ++level) {
    const InnerNode* inner = InnerAt(page);
    if (!inner) return Result::kDamaged;
    // An inner node with count keys has count+1 children, so the rightmost child is at index
    // count.
    page = inner->children[last ? inner->h.count : 0];
  }
  const LeafNode* leaf = LeafAt(page);
  if (!leaf) return Result::kDamaged;
  // An empty leaf is only acceptable as the root of a height-one tree; below inner nodes it counts
  // as damage.
  if (leaf->h.count == 0) return h->height == 1 ? Result::kMissing : Result::kDamaged;
  uint32_t slot = last ? leaf->h.count - 1u : 0u;
  entry->key = leaf->keys[slot];
  entry->value = leaf->values[slot];
  return Result::kFound;
}

IndexFile::Result IndexFile::First(IndexEntry* entry) const { return Edge(false, entry); }

IndexFile::Result IndexFile::Last(IndexEntry* entry) const { return Edge(true, entry); }

IndexFile::Result IndexFile::After(uint64_t key, IndexEntry* entry) const {
  // No key is greater than the largest value, and key + 1 would wrap to 0.
  if (key == ~uint64_t{0}) return Result::kMissing;
  Path path;
  // Descending with key + 1 lands on the first slot whose key is at least key + 1, that is,
  // greater than `key`.
  if (!Descend(key + 1, &path)) return Result::kDamaged;
  if (path.empty()) return Result::kMissing;
  const uint32_t height = Header()->height;
  // Each round moves to the next leaf to the right; a damaged tree cannot make it
  // go round for longer than there are pages.
  for (uint32_t guard = 0; guard <= Header()->pageCount; ++guard) {
    const LeafNode* leaf = LeafAt(path.back().page);
    if (!leaf) return Result::kDamaged;
    uint32_t slot = path.back().slot;
    if (slot < leaf->h.count) {
      entry->key = leaf->keys[slot];
      entry->value = leaf->values[slot];
      // A found key that is not above `key` means the leaves are out of order.
      return entry->key > key ? Result::kFound : Result::kDamaged;
    }
    // Climb to the nearest ancestor with a child further right.
    int level = static_cast<int>(path.size()) - 2;
    for (; level >= 0; --level) {
      const InnerNode* inner = InnerAt(path[level].page);
      if (!inner) return Result::kDamaged;
      if (path[level].slot < inner->h.count) break;
    }
    // No ancestor has a further child, so the leaf was the rightmost and no larger key exists.
    if (level < 0) return Result::kMissing;
    // The path is cut back to that ancestor and its index moved one right; the leftmost descent
    // below refills the path to leaf depth, ending at slot 0 of the next leaf.
    path.resize(static_cast<size_t>(level) + 1);
    path.back().slot += 1;
    const InnerNode* parent = InnerAt(path.back().page);
    if (!parent) return Result::kDamaged;
    uint32_t page = parent->children[path.back().slot];
    for (uint32_t l = static_cast<uint32_t>(level) + 1; l + 1 < height; ++l) {
      const InnerNode* inner = InnerAt(page);
      if (!inner) return Result::kDamaged;
      path.push_back({page, 0});
      page = inner->children[0];
    }
    path.push_back({page, 0});
  }
  // More rounds than allocated pages count as damage.
  return Result::kDamaged;
}

// ---------------------------------------------------------------------------
// Changes

bool IndexFile::Insert(uint64_t key, const LeafValue& value) {
  IndexHeader* h = Header();
  // An empty tree gets a single leaf as its root, and the height becomes 1.
  if (h->height == 0) {
    uint32_t page = AllocPage();
    if (!page) return false;
    LeafNode* leaf = reinterpret_cast<LeafNode*>(Page(page));
    leaf->h.type = kLeafNode;
    leaf->h.count = 1;
    leaf->keys[0] = key;
    leaf->values[0] = value;
    h->root = page;
    h->height = 1;
    return true;
  }
  Path path;
  // Nothing has been written yet when the descent fails, so the tree is left unchanged.
  if (!Descend(key, &path) || path.empty()) return false;
  LeafNode* leaf = reinterpret_cast<LeafNode*>(Page(path.back().page));
  uint32_t slot = path.back().slot;
  uint32_t count = leaf->h.count;
  // With room in the leaf, entries from `slot` onward shift right by one: keys 10, 30 and key 20
  // at slot 1 become 10, 20, 30.
  if (count < kLeafCapacity) {
    std::memmove(leaf->keys + slot + 1, leaf->keys + slot, (count - slot) * sizeof(uint64_t));
    std::memmove(leaf->values + slot + 1, leaf->values + slot, (count - slot) * sizeof(LeafValue));
    leaf->keys[slot] = key;
    leaf->values[slot] = value;
    leaf->h.count = static_cast<uint16_t>(count + 1);
    return true;
  }
  // Without a fresh page the full leaf stays unchanged and false is returned.
  uint32_t rightPage = AllocPage();
  if (!rightPage) return false;
  leaf = reinterpret_cast<LeafNode*>(Page(path.back().page));
  LeafNode* right = reinterpret_cast<LeafNode*>(Page(rightPage));
  right->h.type = kLeafNode;
  // Gather the count + 1 entries in order, then split them. Inserts at the end
  // (keys arriving in order) leave the left node full.
  uint64_t keys[kLeafCapacity + 1];
  LeafValue values[kLeafCapacity + 1];
  std::memcpy(keys, leaf->keys, slot * sizeof(uint64_t));
  std::memcpy(values, leaf->values, slot * sizeof(LeafValue));
  keys[slot] = key;
  values[slot] = value;
  std::memcpy(keys + slot + 1, leaf->keys + slot, (count - slot) * sizeof(uint64_t));
  std::memcpy(values + slot + 1, leaf->values + slot, (count - slot) * sizeof(LeafValue));
  uint32_t total = count + 1;
  // Apart from the append case, total/2 entries stay left: 5 entries split as 2 left and 3 right.
  uint32_t leftCount = (slot == count) ? count : total / 2;
  std::memcpy(leaf->keys, keys, leftCount * sizeof(uint64_t));
  std::memcpy(leaf->values, values, leftCount * sizeof(LeafValue));
  leaf->h.count = static_cast<uint16_t>(leftCount);
  std::memcpy(right->keys, keys + leftCount, (total - leftCount) * sizeof(uint64_t));
  std::memcpy(right->values, values + leftCount, (total - leftCount) * sizeof(LeafValue));
  right->h.count = static_cast<uint16_t>(total - leftCount);
  // The right leaf's first key becomes the separator: every key in it is at least that key and
  // every key to its left is smaller.
  return InsertIntoParent(path, path.size() - 1, right->keys[0], rightPage);
}

// The node at path[level] was split; `right` (with keys from `separator` up) goes
// next to it in the parent.
bool IndexFile::InsertIntoParent(Path& path, size_t level, uint64_t separator, uint32_t right) {
  IndexHeader* h = Header();
  // Splitting the root puts a new root above the old root and the new right node, raising the
  // height by one.
  if (level == 0) {
    uint32_t rootPage = AllocPage();
    if (!rootPage) return false;
    InnerNode* root = reinterpret_cast<InnerNode*>(Page(rootPage));
    root->h.type = kInnerNode;
    root->h.count = 1;
    root->keys[0] = separator;
    root->children[0] = path[0].page;
    root->children[1] = right;
    h->root = rootPage;
    h->height += 1;
    return true;
  }
  // The parent's recorded slot is the child index Descend took, so the separator goes to
  // keys[index] and the new node to children[index+1]: keys 10, 30 over A, B, C, with B split at
  // 20 into D, become keys 10, 20, 30 over A, B, D, C.
  PathStep parentStep = path[level - 1];
  InnerNode* inner = reinterpret_cast<InnerNode*>(Page(parentStep.page));
  uint32_t index = parentStep.slot;  // child index that was split
  uint32_t count = inner->h.count;
  if (count < kInnerCapacity) {
    std::memmove(inner->keys + index + 1, inner->keys + index, (count - index) * sizeof(uint64_t));
    std::memmove(inner->children + index + 2, inner->children + index + 1, (count - index) * sizeof(uint32_t));
    inner->keys[index] = separator;
    inner->children[index + 1] = right;
    inner->h.count = static_cast<uint16_t>(count + 1);
    return true;
  }
  uint32_t newPage = AllocPage();
  if (!newPage) return false;
  inner = reinterpret_cast<InnerNode*>(Page(parentStep.page));
  InnerNode* sibling = reinterpret_cast<InnerNode*>(Page(newPage));
  sibling->h.type = kInnerNode;
  uint64_t keys[kInnerCapacity + 1];
  uint32_t children[kInnerCapacity + 2];
  std::memcpy(keys, inner->keys, index * sizeof(uint64_t));
  keys[index] = separator;
  std::memcpy(keys + index + 1, inner->keys + index, (count - index) * sizeof(uint64_t));
  std::memcpy(children, inner->children, (index + 1) * sizeof(uint32_t));
  children[index + 1] = right;
  std::memcpy(children + index + 2, inner->children + index + 1, (count - index) * sizeof(uint32_t));
  uint32_t total = count + 1;                              // keys
  // The key at `promote` moves up and goes to neither half. On an append the right node keeps one
  // key and two children; otherwise the split is even: 5 keys give promote 2, two keys left and
  // two right.
  uint32_t promote = (index == count) ? total - 2 : total / 2;  // index of the key moving up
  std::memcpy(inner->keys, keys, promote * sizeof(uint64_t));
  std::memcpy(inner->children, children, (promote + 1) * sizeof(uint32_t));
  inner->h.count = static_cast<uint16_t>(promote);
  uint32_t rightKeys = total - promote - 1;
  std::memcpy(sibling->keys, keys + promote + 1, rightKeys * sizeof(uint64_t));
  std::memcpy(sibling->children, children + promote + 1, (rightKeys + 1) * sizeof(uint32_t));
  sibling->h.count = static_cast<uint16_t>(rightKeys);
  // Recursion goes on up the path until a parent has room or a new root is made.
  return InsertIntoParent(path, level - 1, keys[promote], newPage);
}

// Replaces the value only; the key and the tree shape stay. False when the key is absent or the
// tree is damaged.
bool IndexFile::Update(uint64_t key, const LeafValue& value) {
  Path path;
  if (!Descend(key, &path) || path.empty()) return false;
  LeafNode* leaf = reinterpret_cast<LeafNode*>(Page(path.back().page));
  uint32_t slot = path.back().slot;
  if (slot >= leaf->h.count || leaf->keys[slot] != key) return false;
  leaf->values[slot] = value;
  return true;
}

bool IndexFile::Erase(uint64_t key) {
  Path path;
  if (!Descend(key, &path) || path.empty()) return false;
  LeafNode* leaf = reinterpret_cast<LeafNode*>(Page(path.back().page));
  uint32_t slot = path.back().slot;
  uint32_t count = leaf->h.count;
  if (slot >= count || leaf->keys[slot] != key) return false;
  // Entries after `slot` shift left by one over the erased entry.
  std::memmove(leaf->keys + slot, leaf->keys + slot + 1, (count - slot - 1) * sizeof(uint64_t));
  std::memmove(leaf->values + slot, leaf->values + slot + 1, (count - slot - 1) * sizeof(LeafValue));
  leaf->h.count = static_cast<uint16_t>(count - 1);
  // A leaf left empty is not kept: RemoveChild frees it and fixes the parents above it.
  if (count - 1 == 0) RemoveChild(path, path.size() - 1);
  return true;
}

// The node at path[level] is empty: free it and take it out of its parent.
void IndexFile::RemoveChild(Path& path, size_t level) {
  IndexHeader* h = Header();
  // The page is freed first; with level 0 it was the root, and the tree becomes empty.
  FreePage(path[level].page);
  if (level == 0) {
    h->root = 0;
    h->height = 0;
    return;
  }
  InnerNode* inner = reinterpret_cast<InnerNode*>(Page(path[level - 1].page));
  uint32_t index = path[level - 1].slot;
  uint32_t count = inner->h.count;
  // A parent with no keys had only this child, so it is now empty as well and is removed from its
  // own parent.
  if (count == 0) {
    RemoveChild(path, level - 1);
    return;
  }
  // Child `index` covers [keys[index-1], keys[index]); dropping it and one of its
  // bounds leaves its neighbour covering the range.
  uint32_t keyIndex = index > 0 ? index - 1 : 0;
  std::memmove(inner->keys + keyIndex, inner->keys + keyIndex + 1, (count - keyIndex - 1) * sizeof(uint64_t));
  std::memmove(inner->children + index, inner->children + index + 1, (count - index) * sizeof(uint32_t));
  inner->h.count = static_cast<uint16_t>(count - 1);
  // A root with one child gives way to that child.
  while (h->height > 1) {
    InnerNode* root = reinterpret_cast<InnerNode*>(Page(h->root));
    if (root->h.count != 0) break;
    uint32_t only = root->children[0];
    FreePage(h->root);
    h->root = only;
    // The loop repeats while the height shrinks, so a chain of single-child roots collapses in one
    // call.
    h->height -= 1;
  }
}

// Leaves are packed full from the sorted entries, then each level of inner nodes is built over the
// one below until a single node remains, which becomes the root.
bool IndexFile::BulkLoad(const std::vector<IndexEntry>& sorted) {
  IndexHeader* h = Header();
  // Empty input leaves the tree as it is and succeeds.
  if (sorted.empty()) return true;
  // Lowest key and page of each node of the level being built.
  std::vector<std::pair<uint64_t, uint32_t>> level;
  for (size_t i = 0; i < sorted.size(); i += kLeafCapacity) {
    uint32_t page = AllocPage();
    // A page shortage returns false before the header's root, height or record count are set.
    if (!page) return false;
    LeafNode* leaf = reinterpret_cast<LeafNode*>(Page(page));
    leaf->h.type = kLeafNode;
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(kLeafCapacity, sorted.size() - i));
    for (uint32_t j = 0; j < n; ++j) {
      leaf->keys[j] = sorted[i + j].key;
      leaf->values[j] = sorted[i + j].value;
    }
    leaf->h.count = static_cast<uint16_t>(n);
    // Each node's lowest key becomes the separator in front of it in the parent.
    level.emplace_back(sorted[i].key, page);
  }
  uint32_t height = 1;
  while (level.size() > 1) {
    std::vector<std::pair<uint64_t, uint32_t>> upper;
    // An inner node takes up to kInnerCapacity+1 children and uses the lowest key of every child
    // but the first as separators: children starting at 1, 50 and 90 give separators 50, 90 and
    // count 2.
    const size_t fanout = kInnerCapacity + 1;
    for (size_t i = 0; i < level.size(); i += fanout) {
      size_t n = std::min(fanout, level.size() - i);
      uint32_t page = AllocPage();
      if (!page) return false;
      InnerNode* inner = reinterpret_cast<InnerNode*>(Page(page));
      inner->h.type = kInnerNode;
      for (size_t j = 0; j < n; ++j) {
        inner->children[j] = level[i + j].second;
        if (j > 0) inner->keys[j - 1] = level[i + j].first;
      }
      inner->h.count = static_cast<uint16_t>(n - 1);
      upper.emplace_back(level[i].first, page);
    }
    level.swap(upper);
    ++height;
  }
  h->root = level[0].second;
  h->height = height;
  h->recordCount = sorted.size();
  return true;
}

// ---------------------------------------------------------------------------
// Free data-file slots

bool IndexFile::PushFree(uint64_t offset, uint32_t length) {
  IndexHeader* h = Header();
  // The slot is filed under ClassFloor(length), the class CheckTree later expects it in.
  uint32_t sizeClass = ClassFloor(length);
  uint32_t head = h->classHeads[sizeClass];
  // The slot is appended to the head page when that page is a free-list page with room; otherwise
  // a new page goes in front of the chain, linking the old head.
  if (head != 0 && PageUsable(head)) {
    FreeListPage* list = reinterpret_cast<FreeListPage*>(Page(head));
    if (list->h.type == kFreeListPage && list->h.count < kFreeListCapacity) {
      list->slots[list->h.count] = {offset, length, 0};
      list->h.count += 1;
      return true;
    }
  }
  uint32_t page = AllocPage();
  if (!page) return false;
  FreeListPage* list = reinterpret_cast<FreeListPage*>(Page(page));
  list->h.type = kFreeListPage;
  list->h.next = head;
  list->h.count = 1;
  list->slots[0] = {offset, length, 0};
  h->classHeads[sizeClass] = page;
  return true;
}

bool IndexFile::PopFree(uint32_t sizeClass, uint64_t* offset, uint32_t* length) {
  IndexHeader* h = Header();
  // Searching starts at the requested class and moves to larger ones; each slot taken must hold at
  // least `need` bytes.
  const uint64_t need = ClassSize(sizeClass);
  for (uint32_t c = sizeClass; c < kClassCount; ++c) {
    // A damaged list is dropped; its space comes back at the next rebuild.
    for (uint32_t guard = 0; h->classHeads[c] != 0 && guard <= h->pageCount; ++guard) {
      uint32_t head = h->classHeads[c];
      FreeListPage* list = PageUsable(head) ? reinterpret_cast<FreeListPage*>(Page(head)) : nullptr;
      if (!list || list->h.type != kFreeListPage || list->h.count > kFreeListCapacity) {
        h->classHeads[c] = 0;
        break;
      }
      // Empty list pages are unlinked and freed, and the search goes on with the next page.
      if (list->h.count == 0) {
        h->classHeads[c] = list->h.next < h->pageCount ? list->h.next : 0;
        FreePage(head);
        continue;
      }
      // The last entry is taken, and a page emptied by it is unlinked and freed before the entry
      // is checked.
      FreeSlot slot = list->slots[--list->h.count];
      if (list->h.count == 0) {
        h->classHeads[c] = list->h.next < h->pageCount ? list->h.next : 0;
        FreePage(head);
      }
      // Only an aligned slot past the data header, large enough and ending within dataEnd is
      // handed out; one that fails is discarded, not put back.
      if (slot.offset >= kDataHeaderSize && slot.offset % kSlotAlign == 0 && slot.length >= need &&
          slot.length % kSlotAlign == 0 && slot.offset + slot.length <= h->dataEnd) {
        *offset = slot.offset;
        *length = slot.length;
        return true;
      }
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Check

bool IndexFile::CheckTree(uint64_t dataFileSize, std::vector<std::string>* problems,
                          std::vector<IndexEntry>* entries) const {
  // Returns false on the first structural fault, and also when any entry points outside the data,
  // although the walk then goes on to hand out every entry.
  const IndexHeader* h = Header();
  const uint64_t dataStart = kDataHeaderSize;
  bool ok = true;
  auto fail = [&](std::string text) {
    ok = false;
    if (problems) problems->push_back(std::move(text));
  };
  // The data file may be shorter than dataEnd, but not longer.
  if (dataFileSize > h->dataEnd) fail("the data file goes on past the end the index knows");
  // Marks each page as it is reached; a page reached a second time, from the tree or from any
  // chain, is a fault.
  std::vector<uint8_t> used(h->pageCount, 0);
  uint64_t counted = 0;
  // Entries that point outside the data (a truncated data file) are reported
  // once; the walk goes on, so that every entry the index holds is handed out.
  bool outside = false;
  if (h->height > 0) {
    struct Item {
      uint32_t page;
      uint32_t level;
      uint64_t low;
      uint64_t high;
      bool bounded;  // high is an exclusive bound
    };
    // Depth-first walk with an explicit stack; each item carries the key range its parents allow,
    // and the root's range is unbounded.
    std::vector<Item> stack{{h->root, 0, 0, 0, false}};
    uint64_t previous = 0;
    bool havePrevious = false;
    while (!stack.empty() && ok) {
      Item item = stack.back();
      stack.pop_back();
      if (!PageUsable(item.page)) {
        fail(Describe("tree points outside the file", item.page));
        break;
      }
      if (used[item.page]) {
        fail(Describe("page used twice", item.page));
        break;
      }
      used[item.page] = 1;
      // Leaves are recognised by depth, level + 1 == height, so a page of another type there
      // fails.
      if (item.level + 1 == h->height) {
        const LeafNode* leaf = LeafAt(item.page);
        if (!leaf) {
          fail(Describe("not a leaf", item.page));
          break;
        }
        if (leaf->h.count == 0 && h->height > 1) fail(Describe("empty leaf", item.page));
        for (uint32_t i = 0; i < leaf->h.count; ++i) {
          uint64_t key = leaf->keys[i];
          // Keys must rise strictly across all leaves in walk order and stay within the range the
          // parents gave.
          if ((havePrevious && key <= previous) || key < item.low || (item.bounded && key >= item.high)) {
            fail(Describe("keys out of order", item.page));
            break;
          }
          previous = key;
          havePrevious = true;
          const LeafValue& v = leaf->values[i];
          // Offset and slot size are stored in units of kSlotAlign; the slot must hold its header
          // plus the record, end within dataEnd, and the record must end within the actual data
          // file.
          uint64_t offset = uint64_t{v.offset32} * kSlotAlign;
          uint64_t slot = uint64_t{v.slot32} * kSlotAlign;
          if (offset < dataStart || slot < kSlotHeaderSize + uint64_t{v.length} || offset + slot > h->dataEnd ||
              offset + kSlotHeaderSize + v.length > dataFileSize) {
            if (!outside && problems) problems->push_back(Describe("entry points outside the data", item.page));
            outside = true;
          }
          if (entries) entries->push_back({key, v});
          ++counted;
        }
      } else {
        const InnerNode* inner = InnerAt(item.page);
        if (!inner) {
          fail(Describe("not an inner node", item.page));
          break;
        }
        for (uint32_t i = 0; i < inner->h.count; ++i) {
          uint64_t k = inner->keys[i];
          if ((i > 0 && k <= inner->keys[i - 1]) || k < item.low || (item.bounded && k >= item.high)) {
            fail(Describe("separators out of order", item.page));
            break;
          }
        }
        // Children go on the stack right to left so that leaves come out in key order.
        for (int i = inner->h.count; i >= 0 && ok; --i) {
          Item child;
          child.page = inner->children[i];
          child.level = item.level + 1;
          // The first child inherits the parent's low bound and the last its high bound and
          // boundedness; child i in between covers keys[i-1] up to keys[i].
          child.low = i == 0 ? item.low : inner->keys[i - 1];
          child.bounded = i < inner->h.count ? true : item.bounded;
          child.high = i < inner->h.count ? inner->keys[i] : item.high;
          stack.push_back(child);
        }
      }
    }
  }
  // The record count is compared only after a complete walk without faults.
  if (ok && counted != h->recordCount) fail("record count differs from the tree");
  // Free pages and free-slot lists must be chains of unused pages.
  uint32_t page = h->freePageHead;
  for (uint32_t guard = 0; page != 0 && ok; ++guard) {
    // An unusable number, a page already reached or more links than pages breaks the chain.
    if (!PageUsable(page) || used[page] || guard > h->pageCount) {
      fail(Describe("free page chain broken", page));
      break;
    }
    used[page] = 1;
    page = reinterpret_cast<const NodeHeader*>(Page(page))->next;
  }
  for (uint32_t c = 0; c < kClassCount && ok; ++c) {
    page = h->classHeads[c];
    for (uint32_t guard = 0; page != 0 && ok; ++guard) {
      const FreeListPage* list = PageUsable(page) ? reinterpret_cast<const FreeListPage*>(Page(page)) : nullptr;
      if (!list || used[page] || guard > h->pageCount || list->h.type != kFreeListPage ||
          list->h.count > kFreeListCapacity) {
        fail(Describe("free slot list broken", page));
        break;
      }
      used[page] = 1;
      for (uint32_t i = 0; i < list->h.count; ++i) {
        const FreeSlot& s = list->slots[i];
        // Each free slot must be aligned, start past the data header, hold at least a slot header,
        // end within dataEnd, start within the data file and be filed under the class ClassFloor
        // gives for its length.
        if (s.offset < dataStart || s.offset % kSlotAlign != 0 || s.length < kSlotHeaderSize ||
            s.offset + s.length > h->dataEnd || s.offset + kSlotHeaderSize > dataFileSize ||
            ClassFloor(s.length) != c) {
          fail(Describe("free slot entry out of range", page));
          break;
        }
      }
      page = list->h.next;
    }
  }
  // Entries outside the data make the result false even though the walk completed.
  return ok && !outside;
}

}  // namespace qx::engine
