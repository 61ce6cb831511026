/*
 * Implements a pair's data file: key extraction from record images, a header page stored twice
 * with checksums, record slots read and written by positional I/O, a compact encoding of the
 * definition and field list kept inside the header, and a recovery scan. Create writes a complete
 * header page, and Open loads it through ReloadHeader. After that, callers place live and free
 * slots at offsets they choose and read them back with verification. The descriptor and the
 * in-memory header are the state that DataFile methods share. ScanDataFile walks the slots from
 * the end of the header page, using a KeyShape to turn each valid image into its key.
 */
#include "patcher/engine/data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "platform/fs/path.h"

namespace qx::engine {

using namespace format;

int OpenForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  // Only the file's owner (or a privileged process) may leave the access time.
  if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd;
}

// ---------------------------------------------------------------------------
// Keys

uint64_t KeyFromBytes(const void* key) {
  const uint8_t* p = static_cast<const uint8_t*>(key);
  uint64_t v = 0;
  // Big-endian: the first byte ends up most significant, so comparing results numerically matches
  // comparing the bytes with memcmp. For example, 00…00 01 gives 1 and 01 00…00 gives 2^56.
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void KeyToBytes(uint64_t key, void* out) {
  uint8_t* p = static_cast<uint8_t*>(out);
  // Fills the buffer from the last byte backwards, which is the inverse of KeyFromBytes; a key of
  // 1 becomes seven zero bytes followed by 01.
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(key);
    key >>= 8;
  }
}

// All members stay untouched until every check has passed, so a rejected definition leaves an
// earlier shape in place.
int KeyShape::Assign(const IFIL& definition) {
  if (definition.indexes.size() != 1) return kBadDefinition;
  const IndexDefinition_t& index = definition.indexes[0];
  if (index.keyLength != 8 || index.duplicates != 0 || index.segments.empty() || index.segments.size() > 8)
    return kBadDefinition;
  if (definition.fixedRecordLength == 0 || definition.fixedRecordLength > 1024) return kBadDefinition;
  uint32_t total = 0;
  // Starts at the fixed length and grows for any segment that reaches past it. With a fixed length
  // of 16 and a segment at offset 14 of length 4, the minimum is 18.
  uint32_t minImage = definition.fixedRecordLength;
  for (const KeySegment_t& s : index.segments) {
    if (s.length == 0) return kBadDefinition;
    if (s.mode == kSegmentUnsigned) {
      if (s.length != 1 && s.length != 2 && s.length != 4 && s.length != 8) return kBadDefinition;
    } else if (s.mode != kSegmentBytes) {
      return kBadDefinition;
    }
    total += s.length;
    minImage = std::max<uint32_t>(minImage, uint32_t{s.recordOffset} + s.length);
  }
  // The segment widths must add up to exactly the 8 key bytes; for example, segments of 4, 2 and 2
  // bytes pass, and 4 and 2 fail.
  if (total != 8) return kBadDefinition;
  m_fixedLength = definition.fixedRecordLength;
  m_minImage = minImage;
  m_segments = index.segments;
  // The fixed part can be rebuilt from the key when the segments cover every byte of it.
  std::vector<bool> covered(m_fixedLength, false);
  for (const KeySegment_t& s : m_segments) {
    // Only bytes inside the fixed part count, so a segment that runs past it still marks the bytes
    // it covers inside.
    for (uint32_t i = s.recordOffset; i < uint32_t{s.recordOffset} + s.length && i < m_fixedLength; ++i) covered[i] = true;
  }
  m_fixedFromKey = std::all_of(covered.begin(), covered.end(), [](bool b) { return b; });
  return kOk;
}

// Only the fixed length and the segment layout are compared, because m_minImage and m_fixedFromKey
// are derived from them.
bool KeyShape::operator==(const KeyShape& other) const {
  if (m_fixedLength != other.m_fixedLength || m_segments.size() != other.m_segments.size()) return false;
  for (size_t i = 0; i < m_segments.size(); ++i) {
    const KeySegment_t& a = m_segments[i];
    const KeySegment_t& b = other.m_segments[i];
    if (a.recordOffset != b.recordOffset || a.length != b.length || a.mode != b.mode) return false;
  }
  return true;
}

bool KeyShape::KeyFromImage(const uint8_t* image, uint32_t length, uint64_t* key) const {
  // Every segment ends at or before m_minImage, so this single check keeps all the reads below
  // inside the image.
  if (length < m_minImage) return false;
  uint8_t bytes[8];
  uint32_t at = 0;
  for (const KeySegment_t& s : m_segments) {
    const uint8_t* src = image + s.recordOffset;
    if (s.mode == kSegmentUnsigned) {
      // An unsigned segment is stored little-endian in the record and reversed here, so the key
      // sorts by value. The value 0x0102 stored as 02 01 becomes key bytes 01 02.
      for (uint32_t i = 0; i < s.length; ++i) bytes[at + i] = src[s.length - 1 - i];
    } else {
      std::memcpy(bytes + at, src, s.length);
    }
    at += s.length;
  }
  *key = KeyFromBytes(bytes);
  return true;
}

// Reverses KeyFromImage: key bytes go back to their segment offsets, with unsigned segments
// flipped again. When m_fixedFromKey is set, every byte of `out` up to the fixed length is
// written.
bool KeyShape::FixedPartFromKey(uint64_t key, uint8_t* out) const {
  if (!m_fixedFromKey) return false;
  uint8_t bytes[8];
  KeyToBytes(key, bytes);
  uint32_t at = 0;
  for (const KeySegment_t& s : m_segments) {
    for (uint32_t i = 0; i < s.length; ++i) {
      uint32_t target = s.recordOffset + (s.mode == kSegmentUnsigned ? s.length - 1 - i : i);
      // Bytes of a segment that lie past the fixed part are dropped, because they are not part of
      // what `out` holds.
      if (target < m_fixedLength) out[target] = bytes[at + i];
    }
    at += s.length;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Headers

bool HeaderCopyValid(const DataHeader& copy) {
  if (std::memcmp(copy.magic, kDataMagic, sizeof(kDataMagic)) != 0) return false;
  if (copy.layoutVersion != kLayoutVersion || copy.headerSize != kDataHeaderSize) return false;
  // The checksum covers only the bytes in front of the checksum field.
  if (copy.checksum != Checksum32(&copy, offsetof(DataHeader, checksum))) return false;
  // The sum is taken in 64 bits so that two large 32-bit sizes cannot wrap around and pass.
  if (uint64_t{copy.definitionSize} + copy.fieldListSize > kStoredInfoCapacity) return false;
  return true;
}

// The checksum must be resealed after any header change and before the header is written;
// WriteHeader does this itself.
void SealHeaderCopy(DataHeader& copy) { copy.checksum = Checksum32(&copy, offsetof(DataHeader, checksum)); }

bool SlotHeaderValid(const SlotHeader& h) {
  if (h.tag != kLiveTag && h.tag != kFreeTag) return false;
  if (h.headerChecksum != Checksum32(&h, offsetof(SlotHeader, headerChecksum))) return false;
  // A slot must be at least one header long and a multiple of kSlotAlign, so a scan that steps by
  // slotLength always moves forward and stays aligned.
  if (h.slotLength < kSlotHeaderSize || h.slotLength % kSlotAlign != 0) return false;
  // The image must fit inside the slot behind its header; the sum is taken in 64 bits so it cannot
  // wrap.
  if (uint64_t{h.imageLength} + kSlotHeaderSize > h.slotLength) return false;
  if (h.tag == kLiveTag && h.imageLength > kMaxImageLength) return false;
  if (h.tag == kFreeTag && h.imageLength != 0) return false;
  return true;
}

void SealSlotHeader(SlotHeader& h) { h.headerChecksum = Checksum32(&h, offsetof(SlotHeader, headerChecksum)); }

namespace {

// Loops until every byte is written, retrying on EINTR. A partial pwrite moves the pointer, the
// remaining length and the file offset forward together.
int WriteAll(int fd, const void* data, size_t length, uint64_t offset, int* lowLevelError) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    ssize_t n = ::pwrite(fd, p, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      *lowLevelError = errno;
      return kWriteFailed;
    }
    p += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return kOk;
}

// Reads exactly `length` bytes; kReadFailed on an error or when the file ends first.
int ReadAll(int fd, void* data, size_t length, uint64_t offset, int* lowLevelError) {
  uint8_t* p = static_cast<uint8_t*>(data);
  while (length > 0) {
    ssize_t n = ::pread(fd, p, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      *lowLevelError = errno;
      return kReadFailed;
    }
    if (n == 0) {
      *lowLevelError = 0;
      return kReadFailed;
    }
    p += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return kOk;
}

uint64_t RandomSalt() {
  std::random_device device;
  // Two draws from random_device are combined into 64 bits: the first goes into the high half and
  // the second is XORed into the low half.
  return (uint64_t{device()} << 32) ^ device();
}

// A new descriptor that is not yet linked into the folder, or -1 where the file
// system cannot do that.
int OpenUnnamed(const std::string& path) {
#ifdef O_TMPFILE
  std::string folder(fs::FolderPart(path));
  // O_TMPFILE needs a directory, so a bare file name falls back to the current one.
  if (folder.empty()) folder = ".";
  return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
#else
  (void)path;
  return -1;
#endif
}

}  // namespace

DataFile::~DataFile() { Close(); }

int DataFile::Create(const std::string& path, uint32_t dataMode, uint32_t indexMode,
                     const uint8_t dataCreation[kCreationBlockSize], const uint8_t indexCreation[kCreationBlockSize],
                     int* lowLevelError) {
  *lowLevelError = 0;
  struct stat st;
  // Any existing entry counts, whatever its type. The later EEXIST cases handle a file that
  // appears after this check.
  if (::stat(path.c_str(), &st) == 0) return kDataFileExists;

  DataHeader header{};
  std::memcpy(header.magic, kDataMagic, sizeof(kDataMagic));
  header.layoutVersion = kLayoutVersion;
  header.headerSize = kDataHeaderSize;
  header.salt = RandomSalt();
  header.dataMode = dataMode;
  header.indexMode = indexMode;
  header.formatStamp = kCurrentFormatStamp;
  std::memcpy(header.dataCreation, dataCreation, kCreationBlockSize);
  std::memcpy(header.indexCreation, indexCreation, kCreationBlockSize);
  SealHeaderCopy(header);
  // The page is zero-filled around the two header copies, and the backup copy sits at
  // kBackupHeaderOffset.
  uint8_t page[kDataHeaderSize] = {};
  std::memcpy(page, &header, sizeof(header));
  std::memcpy(page + kBackupHeaderOffset, &header, sizeof(header));

  // Write the header into an unnamed file and link it under its name, so a stop
  // never leaves a data file without its header.
  int fd = OpenUnnamed(path);
  if (fd >= 0) {
    int rc = WriteAll(fd, page, sizeof(page), 0, lowLevelError);
    if (rc == kOk) {
      std::string self = "/proc/self/fd/" + std::to_string(fd);
      // Linking through /proc/self/fd gives the unnamed file its name. linkat fails with EEXIST
      // instead of replacing an existing file.
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        ::close(fd);
        return kOk;
      }
      int e = errno;
      ::close(fd);
      if (e == EEXIST) return kDataFileExists;
      // These errors mean linking is not possible here, so the code falls through to the O_EXCL
      // path. The unnamed file is already closed, so it disappears.
      if (e != ENOENT && e != EPERM && e != EXDEV && e != EOPNOTSUPP) {
        *lowLevelError = e;
        return kCreateDataFailed;
      }
    } else {
      ::close(fd);
      return kCreateDataFailed;
    }
  }
  // No unnamed files here: create the file exclusively and write the header.
  fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) {
    *lowLevelError = errno;
    return errno == EEXIST ? kDataFileExists : kCreateDataFailed;
  }
  int rc = WriteAll(fd, page, sizeof(page), 0, lowLevelError);
  ::close(fd);
  if (rc != kOk) {
    ::unlink(path.c_str());
    return kCreateDataFailed;
  }
  return kOk;
}

int DataFile::Open(const std::string& path, int* lowLevelError, bool readOnly) {
  // Close comes first, so reopening a DataFile releases the descriptor it held before.
  Close();
  *lowLevelError = 0;
  int fd = readOnly ? OpenForReading(path) : ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *lowLevelError = errno;
    return errno == ENOENT ? kFileNotFound : kReadFailed;
  }
  struct stat st;
  // Only a regular file is accepted; a directory or device opened under this path is reported as
  // damaged.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *lowLevelError = errno;
    ::close(fd);
    return kDataFileDamaged;
  }
  m_fd = fd;
  int rc = ReloadHeader(lowLevelError);
  // On failure the descriptor is closed, so IsOpen is false after any result other than kOk.
  if (rc != kOk) Close();
  return rc;
}

int DataFile::ReloadHeader(int* lowLevelError) {
  // Another process may be writing the header while it is read. It writes one
  // copy after the other, so at least one reads whole; should a read still
  // catch both copies mid-write, a few more reads settle it. A header that
  // stays unreadable is damaged.
  for (int attempt = 0;; ++attempt) {
    // There are five attempts in all, 1 ms apart, before the header is declared damaged.
    uint8_t page[kDataHeaderSize];
    ssize_t n;
    do {
      n = ::pread(m_fd, page, sizeof(page), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      *lowLevelError = errno;
      return kReadFailed;
    }
    // A short read means the file is smaller than one header page.
    if (static_cast<size_t>(n) < sizeof(page)) return kDataFileDamaged;
    DataHeader primary, backup;
    std::memcpy(&primary, page, sizeof(primary));
    std::memcpy(&backup, page + kBackupHeaderOffset, sizeof(backup));
    // The primary copy wins whenever it checks out; the backup is consulted only when the primary
    // fails.
    if (HeaderCopyValid(primary)) {
      m_header = primary;
      return kOk;
    }
    if (HeaderCopyValid(backup)) {
      // The backup copy stands in; the next header write repairs the primary.
      m_header = backup;
      return kOk;
    }
    if (attempt == 4) return kDataFileDamaged;
    ::usleep(1000);
  }
}

void DataFile::Close() {
  // Close can be called repeatedly; the destructor and Open rely on this.
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

int DataFile::WriteHeader(int* lowLevelError) {
  // The checksum is sealed into m_header itself, so Header() shows it afterwards.
  SealHeaderCopy(m_header);
  uint8_t page[kDataHeaderSize] = {};
  std::memcpy(page, &m_header, sizeof(m_header));
  std::memcpy(page + kBackupHeaderOffset, &m_header, sizeof(m_header));
  // One copy after the other: a reader (or a stop) in between finds the other
  // copy whole.
  int rc = WriteAll(m_fd, page, kBackupHeaderOffset, 0, lowLevelError);
  if (rc != kOk) return rc;
  return WriteAll(m_fd, page + kBackupHeaderOffset, kDataHeaderSize - kBackupHeaderOffset, kBackupHeaderOffset,
                  lowLevelError);
}

int DataFile::WriteRecord(uint64_t offset, uint32_t slotLength, uint64_t sequence, const void* image,
                          uint32_t imageLength, int* lowLevelError) {
  // Zero initialisation fixes the value of every field and padding byte before the header checksum
  // is taken.
  SlotHeader h{};
  h.tag = kLiveTag;
  h.slotLength = slotLength;
  h.sequence = sequence;
  h.imageLength = imageLength;
  h.imageChecksum = Checksum32(image, imageLength);
  SealSlotHeader(h);
  // Header and image go out in one gather write at `offset`. The slot's bytes after the image, up
  // to slotLength, are not written.
  struct iovec iov[2];
  iov[0].iov_base = &h;
  iov[0].iov_len = sizeof(h);
  iov[1].iov_base = const_cast<void*>(image);
  iov[1].iov_len = imageLength;
  size_t total = sizeof(h) + imageLength;
  ssize_t n;
  do {
    n = ::pwritev(m_fd, iov, 2, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *lowLevelError = errno;
    return kWriteFailed;
  }
  if (static_cast<size_t>(n) < total) {
    // Short write (a full disk): finish it, or fail.
    if (static_cast<size_t>(n) < sizeof(h)) {
      int rc = WriteAll(m_fd, reinterpret_cast<uint8_t*>(&h) + n, sizeof(h) - static_cast<size_t>(n),
                        offset + static_cast<uint64_t>(n), lowLevelError);
      if (rc != kOk) return rc;
      n = sizeof(h);
    }
    // For example, with a 100-byte image and n equal to the header size plus 40, done is 40. The
    // remaining 60 bytes are written from image+40, starting at offset+n.
    size_t done = static_cast<size_t>(n) - sizeof(h);
    return WriteAll(m_fd, static_cast<const uint8_t*>(image) + done, imageLength - done,
                    offset + static_cast<uint64_t>(n), lowLevelError);
  }
  return kOk;
}

int DataFile::WriteFree(uint64_t offset, uint32_t slotLength, int* lowLevelError) {
  SlotHeader h{};
  // The sequence and imageLength stay zero from the initialisation, as SlotHeaderValid requires
  // for a free slot. The old image bytes stay in the file behind the header.
  h.tag = kFreeTag;
  h.slotLength = slotLength;
  SealSlotHeader(h);
  return WriteAll(m_fd, &h, sizeof(h), offset, lowLevelError);
}

int DataFile::ReadImage(uint64_t offset, uint32_t imageLength, void* buffer, uint32_t want, int* lowLevelError) {
  // `want` is clamped to the image length, and the buffer must hold `want` bytes.
  if (want > imageLength) want = imageLength;
  SlotHeader h;
  struct iovec iov[2];
  iov[0].iov_base = &h;
  iov[0].iov_len = sizeof(h);
  iov[1].iov_base = buffer;
  iov[1].iov_len = want;
  size_t total = sizeof(h) + want;
  ssize_t n;
  do {
    n = ::preadv(m_fd, iov, 2, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *lowLevelError = errno;
    return kReadFailed;
  }
  if (static_cast<size_t>(n) < total) {
    if (static_cast<size_t>(n) < sizeof(h)) return kRecordDamaged;  // the file ends before the slot
    // The rest is read from where preadv stopped. A file that ends before the requested image
    // bytes makes the slot count as damaged.
    int rc = ReadAll(m_fd, static_cast<uint8_t*>(buffer) + (static_cast<size_t>(n) - sizeof(h)),
                     total - static_cast<size_t>(n), offset + static_cast<uint64_t>(n), lowLevelError);
    if (rc != kOk) return kRecordDamaged;
  }
  // The expected imageLength must match the header, which catches a slot that now holds a
  // different record.
  if (!SlotHeaderValid(h) || h.tag != kLiveTag || h.imageLength != imageLength) return kRecordDamaged;
  // With a partial read the checksum cannot be computed, so only the header checks protect the
  // bytes returned.
  if (want == imageLength && h.imageChecksum != Checksum32(buffer, imageLength)) return kRecordDamaged;
  return kOk;
}

int DataFile::ReadSlotHead(uint64_t offset, SlotHeader* header, uint8_t* prefix, uint32_t prefixLength,
                           int* lowLevelError) {
  uint8_t buffer[kSlotHeaderSize + 64];
  // The local buffer holds one slot header plus at most 64 prefix bytes; this check keeps reads
  // inside it.
  if (prefixLength > 64) return kBadArgument;
  size_t want = kSlotHeaderSize + prefixLength;
  ssize_t n;
  do {
    n = ::pread(m_fd, buffer, want, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *lowLevelError = errno;
    return kReadFailed;
  }
  if (static_cast<size_t>(n) < kSlotHeaderSize) return kRecordDamaged;
  std::memcpy(header, buffer, kSlotHeaderSize);
  if (!SlotHeaderValid(*header)) return kRecordDamaged;
  if (header->tag == kLiveTag && prefixLength > 0) {
    // A live slot needs the whole prefix read and an image at least that long. A free slot skips
    // this and returns no prefix.
    if (static_cast<size_t>(n) < want || header->imageLength < prefixLength) return kRecordDamaged;
    std::memcpy(prefix, buffer + kSlotHeaderSize, prefixLength);
  }
  return kOk;
}

uint64_t DataFile::FileSize() const {
  struct stat st;
  // An fstat failure returns 0, the same as an empty file.
  if (::fstat(m_fd, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

int DataFile::Truncate(uint64_t size, int* lowLevelError) {
  if (::ftruncate(m_fd, static_cast<off_t>(size)) != 0) {
    *lowLevelError = errno;
    return kWriteFailed;
  }
  return kOk;
}

// fdatasync flushes file data and the metadata needed to read it back, such as the size. A failure
// here leaves no errno for the caller.
int DataFile::Sync() { return ::fdatasync(m_fd) == 0 ? kOk : kWriteFailed; }

// ---------------------------------------------------------------------------
// Stored definition and field list

namespace {

// Appends little-endian integers and text prefixed by a 16-bit length to a vector it borrows. The
// vector is cleared on construction and must outlive the Packer.
class Packer {
 public:
  explicit Packer(std::vector<uint8_t>& out) : m_out(out) { m_out.clear(); }
  void U8(uint8_t v) { m_out.push_back(v); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    U8(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    U16(static_cast<uint16_t>(v >> 16));
  }
  bool Text(const std::string& s) {
    // A string longer than 65535 bytes is refused before anything is written.
    if (s.size() > 0xffff) return false;
    U16(static_cast<uint16_t>(s.size()));
    m_out.insert(m_out.end(), s.begin(), s.end());
    return true;
  }

 private:
  std::vector<uint8_t>& m_out;
};

class Unpacker {
 public:
  // Reads the encoding Packer writes. Each read returns false when too few bytes remain instead of
  // reading past m_end.
  Unpacker(const uint8_t* data, size_t length) : m_p(data), m_end(data + length) {}
  bool U8(uint8_t& v) {
    if (m_end - m_p < 1) return false;
    v = *m_p++;
    return true;
  }
  bool U16(uint16_t& v) {
    if (m_end - m_p < 2) return false;
    // 0x34 0x12 decodes as 0x1234: the first byte is the low one.
    v = static_cast<uint16_t>(m_p[0] | (m_p[1] << 8));
    m_p += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    uint16_t lo, hi;
    if (!U16(lo) || !U16(hi)) return false;
    v = lo | (uint32_t{hi} << 16);
    return true;
  }
  bool Text(std::string& s) {
    uint16_t n;
    if (!U16(n) || m_end - m_p < n) return false;
    s.assign(reinterpret_cast<const char*>(m_p), n);
    m_p += n;
    return true;
  }
  bool AtEnd() const { return m_p == m_end; }

 private:
  const uint8_t* m_p;
  const uint8_t* m_end;
};

}  // namespace

bool EncodeDefinition(const IFIL& d, std::vector<uint8_t>& out) {
  Packer p(out);
  p.U16(kStoredInfoVersion);
  if (!p.Text(d.dataFileName)) return false;
  p.U32(d.fixedRecordLength);
  p.U32(d.dataExtensionSize);
  p.U32(d.indexExtensionSize);
  p.U32(d.dataFileMode);
  p.U32(d.indexFileMode);
  // Counts are written as 16 bits but limited to 255 here and for segments; on any false return
  // `out` may hold a partial encoding.
  if (d.indexes.size() > 0xff) return false;
  p.U16(static_cast<uint16_t>(d.indexes.size()));
  for (const IndexDefinition_t& index : d.indexes) {
    if (!p.Text(index.name) || index.segments.size() > 0xff) return false;
    p.U16(index.keyLength);
    p.U8(index.keyType);
    p.U8(index.duplicates);
    p.U8(index.nullKey);
    p.U8(index.padByte);
    p.U16(static_cast<uint16_t>(index.segments.size()));
    for (const KeySegment_t& s : index.segments) {
      p.U16(s.recordOffset);
      p.U16(s.length);
      p.U16(s.mode);
    }
  }
  // This capacity check covers the definition alone; PutStoredInfo checks it together with the
  // field list.
  return p.Text(d.firstField) && p.Text(d.lastField) && out.size() <= kStoredInfoCapacity;
}

bool DecodeDefinition(const uint8_t* data, size_t length, IFIL& d) {
  Unpacker u(data, length);
  uint16_t version, indexCount;
  // `d` is reset first, so a failed decode leaves `d` holding only the fields read before the
  // failure.
  d = IFIL{};
  if (!u.U16(version) || version != kStoredInfoVersion) return false;
  if (!u.Text(d.dataFileName) || !u.U32(d.fixedRecordLength) || !u.U32(d.dataExtensionSize) ||
      !u.U32(d.indexExtensionSize) || !u.U32(d.dataFileMode) || !u.U32(d.indexFileMode) || !u.U16(indexCount))
    return false;
  for (uint16_t i = 0; i < indexCount; ++i) {
    IndexDefinition_t index;
    uint16_t segments;
    if (!u.Text(index.name) || !u.U16(index.keyLength) || !u.U8(index.keyType) || !u.U8(index.duplicates) ||
        !u.U8(index.nullKey) || !u.U8(index.padByte) || !u.U16(segments))
      return false;
    for (uint16_t j = 0; j < segments; ++j) {
      KeySegment_t s;
      if (!u.U16(s.recordOffset) || !u.U16(s.length) || !u.U16(s.mode)) return false;
      index.segments.push_back(s);
    }
    d.indexes.push_back(std::move(index));
  }
  // AtEnd rejects trailing bytes, so the length must match the encoding exactly.
  return u.Text(d.firstField) && u.Text(d.lastField) && u.AtEnd();
}

bool EncodeFieldList(const DODA* fields, int count, std::vector<uint8_t>& out) {
  // A count of zero with no array is allowed and encodes to four bytes: the version and the zero
  // count.
  if (count < 0 || count > 0xff || (count > 0 && !fields)) return false;
  Packer p(out);
  p.U16(kStoredInfoVersion);
  p.U16(static_cast<uint16_t>(count));
  for (int i = 0; i < count; ++i) {
    if (!p.Text(fields[i].name)) return false;
    p.U8(fields[i].type);
    p.U32(fields[i].length);
  }
  return out.size() <= kStoredInfoCapacity;
}

bool DecodeFieldList(const uint8_t* data, size_t length, std::vector<DODA>& out) {
  Unpacker u(data, length);
  uint16_t version, count;
  out.clear();
  if (!u.U16(version) || version != kStoredInfoVersion || !u.U16(count)) return false;
  for (uint16_t i = 0; i < count; ++i) {
    DODA f;
    if (!u.Text(f.name) || !u.U8(f.type) || !u.U32(f.length)) return false;
    out.push_back(std::move(f));
  }
  return u.AtEnd();
}

int PutStoredInfo(DataHeader& h, const std::vector<uint8_t>* definition, const std::vector<uint8_t>* fieldList) {
  // Both parts are copied out first, because changing the definition's size moves the field list.
  // If the definition grows from 40 to 60 bytes, the field list moves from offset 40 to 60. This
  // code relies on the sizes already in `h` fitting the area, as HeaderCopyValid checks.
  std::vector<uint8_t> def(h.storedInfo, h.storedInfo + h.definitionSize);
  std::vector<uint8_t> fields(h.storedInfo + h.definitionSize, h.storedInfo + h.definitionSize + h.fieldListSize);
  uint32_t flags = h.flags;
  if (definition) {
    def = *definition;
    flags |= kHasDefinition;
  }
  if (fieldList) {
    fields = *fieldList;
    flags |= kHasFieldList;
  }
  // The check happens before anything is written, so a failing call leaves `h` as it was. Flags
  // are only ever added, and even an empty part passed in sets its flag.
  if (def.size() + fields.size() > kStoredInfoCapacity) return kBadDefinition;
  // Zeroing clears any bytes left past the new, possibly shorter, contents.
  std::memset(h.storedInfo, 0, sizeof(h.storedInfo));
  if (!def.empty()) std::memcpy(h.storedInfo, def.data(), def.size());
  if (!fields.empty()) std::memcpy(h.storedInfo + def.size(), fields.data(), fields.size());
  h.definitionSize = static_cast<uint32_t>(def.size());
  h.fieldListSize = static_cast<uint32_t>(fields.size());
  h.flags = flags;
  return kOk;
}

// ---------------------------------------------------------------------------
// Scan

namespace {

// A window over the file that serves reads of any length at increasing offsets.
class ScanWindow {
 public:
  // The initial buffer is at most one chunk, or the file size when that is smaller.
  ScanWindow(int fd, uint64_t fileSize) : m_fd(fd), m_fileSize(fileSize), m_buffer(std::min<uint64_t>(kChunk, fileSize)) {}

  // Pointer to [offset, offset + length), or null on a read failure. The caller
  // has checked that the range lies inside the file.
  const uint8_t* Get(uint64_t offset, uint64_t length, int* lowLevelError) {
    // A range wholly inside the current window is served without I/O. Otherwise a new window
    // starts at `offset`, at least one chunk long but clamped to the file's end. For example, with
    // the window at [0, 1 MiB), 32 bytes at 1 MiB−8 miss, and the next window starts at 1 MiB−8.
    if (offset >= m_start && offset + length <= m_start + m_length) return m_buffer.data() + (offset - m_start);
    uint64_t want = std::max<uint64_t>(length, kChunk);
    want = std::min<uint64_t>(want, m_fileSize - offset);
    // The clamp made the read shorter than requested, meaning the range passes the file's end.
    if (want < length) return nullptr;
    // The buffer only ever grows; an image larger than a chunk widens it for later reads.
    if (m_buffer.size() < want) m_buffer.resize(want);
    if (ReadAll(m_fd, m_buffer.data(), want, offset, lowLevelError) != kOk) return nullptr;
    m_start = offset;
    m_length = want;
    return m_buffer.data();
  }

 private:
  static constexpr uint64_t kChunk = 1 << 20;
  int m_fd;
  uint64_t m_fileSize;
  std::vector<uint8_t> m_buffer;
  uint64_t m_start = 0;
  uint64_t m_length = 0;
};

// kTorn is a slot cut off by the file's end. kBad covers a failed header, image checksum or key,
// and also I/O failures, which are told apart through ioFailed.
enum class SlotKind { kLive, kFree, kBad, kTorn };

// Classifies the slot at `offset`; for a live slot fills `live`.
SlotKind ClassifySlot(ScanWindow& window, uint64_t offset, uint64_t fileSize, const KeyShape& shape,
                      SlotHeader* header, ScanLive* live, int* lowLevelError, bool* ioFailed) {
  const uint8_t* p = window.Get(offset, kSlotHeaderSize, lowLevelError);
  if (!p) {
    *ioFailed = true;
    return SlotKind::kBad;
  }
  std::memcpy(header, p, sizeof(*header));
  if (!SlotHeaderValid(*header)) return SlotKind::kBad;
  if (header->tag == kFreeTag) {
    // A free slot needs only its header inside the file to count as free.
    if (offset + kSlotHeaderSize > fileSize) return SlotKind::kTorn;
    return SlotKind::kFree;
  }
  uint64_t imageEnd = offset + kSlotHeaderSize + header->imageLength;
  // A live slot is torn when its image runs past the file's end; its padding after the image need
  // not exist.
  if (imageEnd > fileSize) return SlotKind::kTorn;
  const uint8_t* image = window.Get(offset + kSlotHeaderSize, header->imageLength, lowLevelError);
  // An empty image needs no bytes, so a null pointer there is not a read failure. It then fails
  // KeyFromImage, because MinImageLength is at least 1 after a successful Assign.
  if (!image && header->imageLength > 0) {
    *ioFailed = true;
    return SlotKind::kBad;
  }
  if (header->imageChecksum != Checksum32(image, header->imageLength)) return SlotKind::kBad;
  uint64_t key;
  // An image whose checksum is correct but which is too short to hold the key is still bad.
  if (!shape.KeyFromImage(image, header->imageLength, &key)) return SlotKind::kBad;
  live->key = key;
  live->offset = offset;
  live->imageLength = header->imageLength;
  live->slotLength = header->slotLength;
  live->sequence = header->sequence;
  return SlotKind::kLive;
}

}  // namespace

int ScanDataFile(int fd, const KeyShape& shape, ScanResult& result, const std::function<void(uint64_t)>& progress,
                 int* lowLevelError) {
  // The result is reset first. An I/O failure part way returns kReadFailed with the findings
  // gathered up to that point.
  result = ScanResult{};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *lowLevelError = errno;
    return kReadFailed;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  result.fileSize = size;
  ScanWindow window(fd, size);
  // Slots start right after the header page, so a file holding only the header yields no slots and
  // an end of kDataHeaderSize.
  uint64_t pos = kDataHeaderSize;
  bool ioFailed = false;
  while (pos < size) {
    if (pos + kSlotHeaderSize > size) {
      result.tornTail = pos;  // a fragment too short for a slot header
      break;
    }
    SlotHeader h;
    ScanLive live;
    SlotKind kind = ClassifySlot(window, pos, size, shape, &h, &live, lowLevelError, &ioFailed);
    if (ioFailed) return kReadFailed;
    if (kind == SlotKind::kTorn) {
      result.tornTail = pos;
      break;
    }
    if (kind == SlotKind::kLive) {
      result.live.push_back(live);
      result.maxSequence = std::max(result.maxSequence, live.sequence);
      if (progress) progress(result.live.size());
      // SlotHeaderValid guarantees slotLength is at least one slot header, so pos always advances
      // and the loop ends.
      pos += h.slotLength;
      continue;
    }
    if (kind == SlotKind::kFree) {
      result.free.push_back({pos, h.slotLength});
      pos += h.slotLength;
      continue;
    }
    // ClassifySlot returned kBad. If the header itself checks out, it was the image checksum or
    // the key that failed.
    if (SlotHeaderValid(h)) {
      // A sound header over a bad image: the slot's extent is known.
      result.damaged.push_back({pos, h.slotLength});
      pos += h.slotLength;
      continue;
    }
    // Unreadable header: look for the next slot that checks out.
    uint64_t q = pos + kSlotAlign;
    bool found = false;
    for (; q + kSlotHeaderSize <= size; q += kSlotAlign) {
      SlotHeader candidate;
      ScanLive candidateLive;
      const uint8_t* p = window.Get(q, kSlotHeaderSize, lowLevelError);
      if (!p) return kReadFailed;
      uint32_t tag;
      std::memcpy(&tag, p, sizeof(tag));
      // The leading word is compared with both tags first, so most offsets are passed over without
      // the full check.
      if (tag != kLiveTag && tag != kFreeTag) continue;
      SlotKind k = ClassifySlot(window, q, size, shape, &candidate, &candidateLive, lowLevelError, &ioFailed);
      if (ioFailed) return kReadFailed;
      if (k == SlotKind::kLive || k == SlotKind::kFree || k == SlotKind::kTorn) {
        found = true;
        break;
      }
    }
    // With no candidate found, everything from pos to the file's end is one damaged region, and
    // the loop ends.
    if (!found) q = size;
    result.damaged.push_back({pos, q - pos});
    pos = q;
  }
  // A torn tail is never at offset 0 because pos starts at kDataHeaderSize, so 0 safely means
  // none. Otherwise the end is where the walk stopped, and at least the header size.
  result.end = result.tornTail ? result.tornTail : std::max<uint64_t>(pos, kDataHeaderSize);
  return kOk;
}

}  // namespace qx::engine
