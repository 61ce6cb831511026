// rdbtool: inspect and repair a resource database (see kUsage below).
//
// Read commands (info, list, get, verify, stamp and option without a value)
// open the pair for reading only: they create, repair and change nothing, and
// leave the files' times as they were, so support staff may look into a
// player's database without touching it. A pair they cannot read as it is
// (its index missing or in need of a repair) is reported, not mended; that is
// what rebuild is for, and rebuild first keeps a copy of the pair as it was.
// Every failure is told in words on one line; exit status 0 done (verify: no
// problems), 1 failed (verify: problems found), 2 usage error.
#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "patcher/engine/record_engine.h"
#include "patcher/resdb/block_database.h"
#include "patcher/resdb/block_database_format.h"
#include "patcher/resdb/database_conversion.h"
#include "patcher/resdb/resource_patch.h"
#include "patcher/resdb/rtpatch_entry.h"
#include "platform/format.h"
#include "platform/fs/file.h"
#include "platform/fs/file_ops.h"
#include "platform/fs/path.h"
#include "platform/os/library.h"
#include "platform/version.h"

namespace {

namespace engine = qx::engine;
using Args = std::vector<std::string>;

// Printed whole for --help. The argument shapes listed here should agree with the kCommands table
// below, which does the checking.
const char kUsage[] =
    "usage: rdbtool COMMAND DATABASE [ARGUMENTS]\n"
    "\n"
    "Inspects and repairs a resource database: the pair DATABASE.dat + DATABASE.idx\n"
    "(DATABASE may be given with or without \".dat\"). Types and instances are\n"
    "unsigned 32-bit numbers, decimal or 0x-hexadecimal.\n"
    "\n"
    "Read commands open the pair for reading only: they create, repair and change\n"
    "nothing, not even the files' times. A pair whose index is missing or needs a\n"
    "repair is reported as such; 'rdbtool rebuild' repairs it.\n"
    "  info DATABASE                     format stamp, creation option, file modes,\n"
    "                                    record count, file sizes, stored definition\n"
    "  list DATABASE [TYPE]              one line per record in key order:\n"
    "                                    TYPE INSTANCE SIZE\n"
    "  get DATABASE TYPE INSTANCE [FILE] write the blob to FILE (default: standard output)\n"
    "  verify DATABASE                   read both files and report damage, left-over\n"
    "                                    copies, records the index knows that the data\n"
    "                                    file lost, and whether the index matches the data\n"
    "  stamp DATABASE                    show the format stamp\n"
    "  option DATABASE                   show the creation option bit\n"
    "  compare DATABASE OTHER            compare two pairs record by record: keys and\n"
    "                                    blobs; lists the first differences\n"
    "\n"
    "Commands that change the pair:\n"
    "  put DATABASE TYPE INSTANCE FILE   store the bytes of FILE (\"-\": standard input)\n"
    "                                    as the blob; --create makes a missing pair\n"
    "  delete DATABASE TYPE INSTANCE     remove a record\n"
    "  rebuild DATABASE                  repair the pair: drop damaged data, keep the\n"
    "                                    newest copy of each record, build a new index.\n"
    "                                    First keeps the pair as it was beside it, as\n"
    "                                    DATABASE-backup-YYYYMMDD-HHMMSS.dat and .idx;\n"
    "                                    then names every record it could not keep\n"
    "                                    (TYPE:INSTANCE and offset) and tells how many\n"
    "                                    records the index knew and how many it recovered\n"
    "  stamp DATABASE STAMP              set the format stamp (1..255; a stamp below 145\n"
    "                                    marks an older format, which the patcher converts)\n"
    "  option DATABASE on|off            set the creation option bit (a pair without it\n"
    "                                    is converted by the patcher)\n"
    "  convert FOLDER                    run the patcher's database conversion on\n"
    "                                    FOLDER (which holds ResourceDatabase.*); run\n"
    "                                    it from the installation folder, whose log\n"
    "                                    receives its lines\n"
    "  patch DATABASE PATCH [LIBRARY]    apply the resource patch PATCH (a .RES file) as\n"
    "                                    the patcher does, binary-patch entries through\n"
    "                                    LIBRARY (default: patchw32.dll in the working\n"
    "                                    folder); run it from the installation folder,\n"
    "                                    which receives tmp.dat and patch.rtp meanwhile\n"
    "                                    and whose log receives the problems\n"
    "\n"
    "The pair must not be in use by the patcher or the game while it is changed.\n"
    "Exit status: 0 done (verify: no problems), 1 failed (verify: problems found),\n"
    "2 usage error. 'rdbtool --version' tells the build.\n";

// A usage error: one line, and where the whole usage is.
int Usage(const std::string& a_sProblem) {
  // Status 2 marks a usage error, as the help text promises.
  std::fprintf(stderr, "rdbtool: %s; 'rdbtool --help' describes the commands\n", a_sProblem.c_str());
  return 2;
}

// Prints the message and returns 1, so callers can write return Failure(...). It is also called
// only for its output where the status is decided elsewhere.
int Failure(const std::string& a_sMessage) {
  std::fprintf(stderr, "rdbtool: %s\n", a_sMessage.c_str());
  return 1;
}

// An unsigned 32-bit number, decimal or 0x-hexadecimal; `what` names it in the
// message when it is not one.
bool ParseNumber(const std::string& a_sText, const char* a_pzWhat, std::uint32_t* a_pValue, std::string* a_pError) {
  // errno is cleared first because strtoull sets it only on a range error. Base 0 accepts
  // 0x-hexadecimal, and also reads a leading 0 as octal, so "010" gives 8.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(a_sText.c_str(), &end, 0);
  // Signs are refused explicitly because strtoull would accept "-1" and wrap it. "4294967296" gets
  // through strtoull but fails the 32-bit limit.
  if (a_sText.empty() || a_sText[0] == '-' || a_sText[0] == '+' || errno != 0 || *end != '\0' ||
      value > 0xffffffffULL) {
    *a_pError = FormatString("%s must be an unsigned 32-bit number (decimal or 0x-hexadecimal), not '%s'", a_pzWhat,
                             a_sText.c_str());
    return false;
  }
  *a_pValue = static_cast<std::uint32_t>(value);
  return true;
}

// The pair's base path: DATABASE without a trailing ".dat" or ".idx".
std::string BasePath(const std::string& a_sDatabase) {
  std::string base = a_sDatabase;
  // A suffix is dropped only from a name longer than four characters, so "Res.idx" becomes "Res"
  // while a name that is exactly ".dat" stays as it is.
  if (base.size() > 4 && (qx::fs::NamesEqual(base.substr(base.size() - 4), ".dat") ||
                          qx::fs::NamesEqual(base.substr(base.size() - 4), ".idx")))
    base.resize(base.size() - 4);
  return base;
}

// TYPE:INSTANCE in decimal, the form every message uses to name a record.
std::string Key(std::uint32_t a_nType, std::uint32_t a_nInstance) {
  return std::to_string(a_nType) + ":" + std::to_string(a_nInstance);
}

// An index key as the block database makes it: Type, then Instance, big-endian.
std::string Key(std::uint64_t a_nKey) {
  // The high 32 bits are the type and the low 32 the instance, e.g. 0x0000000500000007 gives
  // "5:7".
  return Key(static_cast<std::uint32_t>(a_nKey >> 32), static_cast<std::uint32_t>(a_nKey));
}

// Why the pair of `database` could not be opened, in words, from the engine's
// last failure.
std::string OpenProblem(const std::string& a_sDatabase) {
  const engine::EngineErrors errors = engine::GetLastErrors();
  const std::string base = BasePath(a_sDatabase);
  // An odd file number is read as the index; anything else, including a negative one, as the data
  // file.
  const bool index = errors.fileNumber >= 0 && errors.fileNumber % 2 == 1;
  const std::string file = base + (index ? ".idx" : ".dat");
  // Each known engine error gets its own wording, naming the command that helps; any other code is
  // shown with the engine's description and number.
  switch (errors.isamError) {
    case engine::kFileNotFound:
      if (index) {
        return "the index " + file + " is missing (a read command does not make it; 'rdbtool rebuild " + a_sDatabase +
               "' builds it from the data file)";
      }
      return "there is no database " + base + " (" + file + " does not exist)";
    case engine::kIndexDamaged:
      return "the index " + file +
             " cannot be used as it is: damaged, not closed cleanly or not of this data file ('rdbtool verify " +
             a_sDatabase + "' tells more, 'rdbtool rebuild " + a_sDatabase + "' repairs it)";
    case engine::kDataFileDamaged:
      return file + " is not the data file of a resource database, or its header is damaged";
    case engine::kReadFailed:
      // The system's error text is appended only when a low-level error number was recorded.
      return "cannot read " + file + (errors.lowLevelError > 0 ? ": " + std::string(std::strerror(errors.lowLevelError)) : "");
    case engine::kFileInUse:
      return base + " is open in this program already";
    default:
      return FormatString("cannot open %s: %s (engine code %d)", base.c_str(), engine::DescribeResult(errors.isamError),
                          errors.isamError);
  }
}

// A pair opened through the block database, as the patcher opens it, or for
// reading only.
class Database_c {
 public:
  bool OpenForReading(const std::string& a_sDatabase) {
    // 0 is success. On failure the reason is printed here, so callers only return 1.
    if (m_db.OpenReadOnly(a_sDatabase.c_str()) == 0) return true;
    Failure(OpenProblem(a_sDatabase));
    return false;
  }
  // With `create`, a missing pair is made first: created by the engine with
  // the resource database's definition, then opened as an existing pair (so
  // that the patcher's notices on clearing the write-through flag of a pair it
  // creates stay out of the tool's output).
  bool OpenForChanges(const std::string& a_sDatabase, bool a_bCreate) {
    if (a_bCreate && !CreateIfMissing(a_sDatabase)) return false;
    if (m_db.Open(a_sDatabase.c_str(), true) == 0) return true;
    std::string problem = OpenProblem(a_sDatabase);
    // The --create hint is added only when the pair is missing and creation was not asked for.
    if (engine::GetLastErrors().isamError == engine::kFileNotFound && !a_bCreate) problem += "; put --create makes one";
    Failure(problem);
    return false;
  }
  BlockDatabase_t& db() { return m_db; }

 private:
  bool CreateIfMissing(const std::string& a_sDatabase) {
    engine::IFIL definition = BlockDatabaseFormat::MakeDefinition(BasePath(a_sDatabase));
    std::uint8_t block[engine::kCreationBlockSize];
    BlockDatabaseFormat::MakeCreationBlock(block);
    const int rc = engine::CreateFileSet(definition, block, block);
    // An existing data file counts as done; the Open that follows then reports any other problem
    // with the pair.
    if (rc == engine::kDataFileExists) return true;
    if (rc != engine::kOk) {
      Failure(FormatString("cannot create %s: %s", BasePath(a_sDatabase).c_str(), engine::DescribeResult(rc)));
      return false;
    }
    // The new file set is closed at once, so that the caller's Open finds it as an existing pair.
    engine::CloseFileSet(definition);
    return true;
  }

  BlockDatabase_t m_db;
};

// The engine's own view of a pair opened for reading only (info, stamp).
class EngineView_c {
 public:
  // The definition is derived from the base path and opened read-only. A failure is reported at
  // once, and the destructor closes only what was opened.
  explicit EngineView_c(const std::string& a_sDatabase)
      : m_definition(BlockDatabaseFormat::MakeDefinition(BasePath(a_sDatabase))) {
    m_bOpen = engine::OpenFileSetReadOnly(m_definition) == engine::kOk;
    if (!m_bOpen) Failure(OpenProblem(a_sDatabase));
  }
  ~EngineView_c() {
    if (m_bOpen) engine::CloseFileSet(m_definition);
  }
  EngineView_c(const EngineView_c&) = delete;
  EngineView_c& operator=(const EngineView_c&) = delete;

  bool IsOpen() const { return m_bOpen; }
  int DataFile() const { return m_definition.dataFileNumber; }
  // The index's file number is the data file's number plus one.
  int IndexFile() const { return m_definition.dataFileNumber + 1; }
  long CountRecords() const {
    long records = 0;
    std::uint8_t fixed[8];
    // Walks every index key from first to next, counting until a call returns anything but kOk;
    // the eight-byte buffer only receives each key.
    for (int r = engine::GetFirstKey(IndexFile(), fixed); r == engine::kOk; r = engine::GetNextKey(IndexFile(), fixed))
      ++records;
    return records;
  }

 private:
  // Declared first, so it is constructed before m_definition and destroyed last, after the
  // destructor body has closed the file set.
  BlockDatabase_t m_keepEngine;  // the engine runs while the view exists
  engine::IFIL m_definition;
  bool m_bOpen = false;
};

long long FileSize(const std::string& a_sPath) {
  CFileStatus status;
  // -1 when the file's status cannot be read. Rebuild takes that as "no data file", and Info shows
  // it as 0.
  return CFile::GetStatus(a_sPath.c_str(), status) ? static_cast<long long>(status.m_size) : -1;
}

// --- read commands -----------------------------------------------------------

int Info(const std::string& a_sDatabase, const Args&) {
  // Reads through the engine view, not the block database, so the stamp, creation block, file
  // modes and stored definition come straight from the engine.
  EngineView_c view(a_sDatabase);
  if (!view.IsOpen()) return 1;
  const int data = view.DataFile();
  std::uint16_t stamp = 0;
  engine::GetFormatStamp(data, &stamp);
  std::uint8_t block[engine::kCreationBlockSize];
  engine::GetCreationParameters(data, block);
  const std::string base = BasePath(a_sDatabase);
  std::printf("database        %s\n", base.c_str());
  // Stamps below 145 are marked as the older format that the patcher converts.
  std::printf("format stamp    %u%s\n", stamp, stamp >= 145 ? "" : " (older format)");
  // The option bit is tested in the first byte of the creation block.
  std::printf("creation option %s\n", (block[0] & BlockDatabaseFormat::kCreationOptionBit) ? "set" : "clear");
  std::printf("data file mode  %ld\n", engine::GetFileMode(data, 3));
  std::printf("index file mode %ld\n", engine::GetFileMode(view.IndexFile(), 3));
  std::printf("records         %ld\n", view.CountRecords());
  for (const char* ext : {".dat", ".idx"}) {
    // ext + 1 skips the dot, printing "dat size" and "idx size".
    std::printf("%s size        %lld bytes\n", ext + 1, std::max(0LL, FileSize(base + ext)));
  }
  engine::IFIL stored;
  // Only the first index of the stored definition is described.
  if (engine::GetStoredDefinition(data, stored) == engine::kOk && !stored.indexes.empty()) {
    std::printf("definition      fixed length %u, index \"%s\" of %u bytes, fields \"%s\"..\"%s\"\n",
                stored.fixedRecordLength, stored.indexes[0].name.c_str(), stored.indexes[0].keyLength,
                stored.firstField.c_str(), stored.lastField.c_str());
  } else {
    std::printf("definition      not stored\n");
  }
  std::vector<engine::DODA> fields;
  if (engine::GetStoredFieldList(data, fields) == engine::kOk) {
    std::printf("field list     ");
    for (const auto& f : fields) std::printf(" %s(type %u, length %u)", f.name.c_str(), f.type, f.length);
    std::printf("\n");
  } else {
    std::printf("field list      not stored\n");
  }
  return 0;
}

int List(const std::string& a_sDatabase, const Args& a_args) {
  std::uint32_t onlyType = 0;
  std::string error;
  const bool filter = !a_args.empty();
  // TYPE is parsed before the pair is opened, so a bad number is a usage error (2) even when the
  // pair is missing.
  if (filter && !ParseNumber(a_args[0], "TYPE", &onlyType, &error)) return Usage(error);
  Database_c d;
  if (!d.OpenForReading(a_sDatabase)) return 1;
  BlockDatabaseCursor cursor(d.db());
  std::uint32_t type = 0, instance = 0, size = 0;
  const std::uint8_t* data;
  int rc;
  // The cursor visits every record in key order; the type filter is applied here, not in the walk.
  while ((rc = cursor.Next(&type, &instance, &size, &data)) == 0) {
    if (!filter || type == onlyType) std::printf("%u %u %u\n", type, instance, size);
  }
  // The walk ends normally with kKeyNotFound. Any other result is a failure that names the key
  // held in type and instance, and -1 is worded as locked or damaged.
  if (rc != engine::kKeyNotFound) {
    return Failure(FormatString("the walk stopped at %s: %s", Key(type, instance).c_str(),
                                rc == -1 ? "the record is locked by another program or damaged"
                                         : engine::DescribeResult(rc)));
  }
  return 0;
}

int Get(const std::string& a_sDatabase, const Args& a_args) {
  std::uint32_t type, instance;
  std::string error;
  if (!ParseNumber(a_args[0], "TYPE", &type, &error) || !ParseNumber(a_args[1], "INSTANCE", &instance, &error))
    return Usage(error);
  Database_c d;
  if (!d.OpenForReading(a_sDatabase)) return 1;
  std::uint32_t size;
  const std::uint8_t* data;
  // GetView returns 1 for a missing record and any other non-zero value for one that cannot be
  // read.
  const int rc = d.db().GetView(type, instance, &size, &data);
  if (rc == 1) return Failure("no record " + Key(type, instance));
  if (rc != 0) return Failure("record " + Key(type, instance) + " cannot be read (locked by another program, or damaged)");
  // A FILE of "-", or none, means standard output; a zero-length blob writes nothing there and
  // leaves an empty file otherwise.
  if (a_args.size() >= 3 && a_args[2] != "-") {
    std::ofstream out(a_args[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), size);
    if (!out) return Failure("cannot write " + a_args[2]);
  } else if (size > 0 && std::fwrite(data, 1, size, stdout) != size) {
    return Failure("cannot write the blob to standard output");
  }
  return 0;
}

// Reads a closed pair read-only; false (with the failure told) when even the
// data file cannot be read.
bool Check(const std::string& a_sDatabase, engine::CheckReport& a_rReport) {
  // Keeps the engine running for the check, as in EngineView_c. CheckFileSet works from the
  // definition alone and reads the pair without opening it for use.
  BlockDatabase_t keepEngine;
  if (engine::CheckFileSet(BlockDatabaseFormat::MakeDefinition(BasePath(a_sDatabase)), a_rReport) == engine::kOk)
    return true;
  Failure(OpenProblem(a_sDatabase));
  return false;
}

void PrintLostRecords(const engine::CheckReport& a_report) {
  for (const auto& lost : a_report.lostRecords) {
    std::printf("lost            %s at offset %llu (no valid copy in the data file)\n", Key(lost.key).c_str(),
                static_cast<unsigned long long>(lost.offset));
  }
}

// The verdict rests only on the problem list and on whether the index matches; the counts and lost
// records are printed either way.
int Verify(const std::string& a_sDatabase, const Args&) {
  engine::CheckReport report;
  if (!Check(a_sDatabase, report)) return 1;
  std::printf("records         %llu\n", static_cast<unsigned long long>(report.liveRecords));
  if (report.indexMissing) {
    std::printf("indexed         none: the index file is missing\n");
  } else {
    std::printf("indexed         %llu\n", static_cast<unsigned long long>(report.indexedRecords));
  }
  std::printf("free            %llu slots, %llu bytes\n", static_cast<unsigned long long>(report.freeSlots),
              static_cast<unsigned long long>(report.freeBytes));
  std::printf("data file       %llu bytes\n", static_cast<unsigned long long>(report.dataFileSize));
  std::printf("index           %s\n", report.indexMatches ? "matches the data file" : "does not match the data file");
  for (const std::string& problem : report.problems) std::printf("problem         %s\n", problem.c_str());
  PrintLostRecords(report);
  if (report.problems.empty() && report.indexMatches) {
    std::printf("verdict         sound\n");
    return 0;
  }
  std::printf("verdict         needs attention ('rdbtool rebuild' repairs it, keeping a copy of the pair as it\n"
              "                was; the patcher repairs the index of an unclean stop by itself when it opens\n"
              "                the pair)\n");
  return 1;
}

// --- commands that change the pair ---------------------------------------------

int Put(const std::string& a_sDatabase, const Args& a_args, bool a_bCreate) {
  std::uint32_t type, instance;
  std::string error;
  // The numbers are parsed and the whole input is read before the pair is opened, so a bad
  // argument or an unreadable file leaves the pair unchanged.
  if (!ParseNumber(a_args[0], "TYPE", &type, &error) || !ParseNumber(a_args[1], "INSTANCE", &instance, &error))
    return Usage(error);
  std::vector<char> bytes;
  if (a_args[2] == "-") {
    // "-" reads standard input to its end.
    bytes.assign(std::istreambuf_iterator<char>(std::cin), {});
  } else {
    std::ifstream in(a_args[2], std::ios::binary);
    if (!in) return Failure("cannot read " + a_args[2]);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Sizes above 0xfffffff0 bytes are refused before the size is narrowed to 32 bits.
  if (bytes.size() > 0xfffffff0u) return Failure(a_args[2] + " is too large for a blob");
  Database_c d;
  if (!d.OpenForChanges(a_sDatabase, a_bCreate)) return 1;
  // On failure the engine's last error says why.
  if (d.db().Put(type, instance, static_cast<std::uint32_t>(bytes.size()), bytes.data()) != 0) {
    return Failure("storing " + Key(type, instance) + " failed: " +
                   engine::DescribeResult(engine::GetLastErrors().isamError));
  }
  return 0;
}

int Delete(const std::string& a_sDatabase, const Args& a_args) {
  std::uint32_t type, instance;
  std::string error;
  if (!ParseNumber(a_args[0], "TYPE", &type, &error) || !ParseNumber(a_args[1], "INSTANCE", &instance, &error))
    return Usage(error);
  Database_c d;
  if (!d.OpenForChanges(a_sDatabase, false)) return 1;
  // Deleting a record that does not exist fails with status 1, worded as "there is none".
  if (d.db().Delete(type, instance) != 0) {
    const int code = engine::GetLastErrors().isamError;
    return Failure("no record " + Key(type, instance) + " deleted: " +
                   (code == engine::kKeyNotFound ? std::string("there is none") : engine::DescribeResult(code)));
  }
  return 0;
}

// Copies both files of the pair (the index when there is one) beside it as
// BASE-backup-YYYYMMDD-HHMMSS.dat and .idx. The name keeps backups out of
// what the patcher's database conversion moves and deletes
// ("ResourceDatabase.*"). The names are set in `a_rFiles`; false, with no
// copy left, when a copy failed.
bool KeepBackup(const std::string& a_sBase, std::vector<std::string>& a_rFiles) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Local time, so the name shows the clock of the machine the tool runs on.
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string data = qx::fs::ResolvePath(a_sBase + ".dat");
  const std::string sources[2] = {data, qx::fs::ResolvePath(a_sBase + ".idx")};
  // Built from the resolved data path minus its four-character extension, so the backup lands in
  // the same folder.
  std::string backup = data.substr(0, data.size() - 4) + "-backup-" + stamp;
  // When a name is taken, suffixes -2 up to -99 are tried. After that the -99 name is kept as it
  // is, and the copy below then fails rather than overwrite.
  for (int n = 2; n < 100 && (::GetFileAttributesA((backup + ".dat").c_str()) != INVALID_FILE_ATTRIBUTES ||
                              ::GetFileAttributesA((backup + ".idx").c_str()) != INVALID_FILE_ATTRIBUTES);
       ++n) {
    backup = data.substr(0, data.size() - 4) + "-backup-" + stamp + "-" + std::to_string(n);
  }
  a_rFiles.clear();
  for (int i = 0; i < 2; ++i) {
    // A missing index is no error; only the data file is copied then.
    if (i == 1 && ::GetFileAttributesA(sources[1].c_str()) == INVALID_FILE_ATTRIBUTES) break;
    const std::string target = backup + (i == 0 ? ".dat" : ".idx");
    // TRUE makes CopyFileA fail instead of overwriting an existing file.
    if (!::CopyFileA(sources[i].c_str(), target.c_str(), TRUE)) {
      const DWORD error = ::GetLastError();
      // Copies already made are deleted, so no half backup is left behind.
      for (const std::string& made : a_rFiles) ::DeleteFileA(made.c_str());
      a_rFiles.clear();
      Failure(FormatString("cannot keep a copy of %s as %s (Windows error %lu); nothing was changed",
                           sources[i].c_str(), target.c_str(), static_cast<unsigned long>(error)));
      return false;
    }
    a_rFiles.push_back(target);
  }
  return true;
}

// Order: check the pair read-only to learn what it held, keep the backup, then rebuild. The
// closing report sets that earlier check beside a fresh count taken afterwards.
int Rebuild(const std::string& a_sDatabase, const Args&) {
  const std::string base = BasePath(a_sDatabase);
  // Without a data file nothing can be recovered, so this is refused before any check or copy.
  if (FileSize(base + ".dat") < 0) return Failure("there is no database " + base + " (" + base + ".dat does not exist)");
  // What the pair holds now, read before anything changes.
  engine::CheckReport before;
  if (!Check(a_sDatabase, before)) return 1;
  std::vector<std::string> backup;
  if (!KeepBackup(base, backup)) return 1;

  int rc;
  {
    // The rebuilder lives in its own block, so it is destroyed before the pair is opened again
    // below.
    BlockDatabaseRebuilder rebuilder((base + ".dat").c_str());
    rebuilder.SetRebuildCallback(nullptr, 0);
    rc = rebuilder.Rebuild();
  }
  // The pair was not touched, so the backup is removed again.
  if (rc == engine::kFileInUse) {
    for (const std::string& file : backup) ::DeleteFileA(file.c_str());
    return Failure(base + " is in use by another program (the patcher or the game): close it and try again; "
                          "nothing was changed");
  }
  // backup[0] always exists here: KeepBackup returns true only after the data file's copy was
  // made.
  std::printf("backup          %s%s\n", backup[0].c_str(), backup.size() > 1 ? (", " + backup[1]).c_str() : "");
  if (rc != engine::kOk) {
    return Failure(FormatString("the rebuild failed: %s (engine code %d); the pair as it was is in %s",
                                engine::DescribeResult(rc), rc, backup[0].c_str()));
  }
  EngineView_c after(a_sDatabase);
  if (!after.IsOpen()) return 1;
  // Problems and lost records come from the check made before the rebuild, since the rebuild has
  // changed the pair.
  for (const std::string& problem : before.problems) std::printf("found           %s\n", problem.c_str());
  PrintLostRecords(before);
  const long recovered = after.CountRecords();
  // With no index read beforehand there is no earlier count to compare, so only the recovered
  // count is given.
  if (!before.indexRead) {
    std::printf("records         the index was %s; %ld recovered from the data file\n",
                before.indexMissing ? "missing" : "unreadable", recovered);
  } else {
    std::printf("records         the index knew %llu, %ld recovered\n",
                static_cast<unsigned long long>(before.indexedRecords), recovered);
  }
  return 0;
}

// With a value the stamp is set first; either way it is then read back through a read-only view
// and printed. For example, "stamp DB 0x90" sets 144, below 145, which marks the older format.
int Stamp(const std::string& a_sDatabase, const Args& a_args) {
  if (!a_args.empty()) {
    std::uint32_t stamp;
    std::string error;
    if (!ParseNumber(a_args[0], "STAMP", &stamp, &error)) return Usage(error);
    // ParseNumber already limits the value to 32 bits; the stamp's own range is 1..255.
    if (stamp < 1 || stamp > 255) return Usage("STAMP must be 1..255, not " + a_args[0]);
    const int rc = SetResourceDatabaseStamp(BasePath(a_sDatabase), stamp);
    if (rc != 0) return Failure(FormatString("cannot set the stamp: %s", engine::DescribeResult(rc)));
  }
  EngineView_c view(a_sDatabase);
  if (!view.IsOpen()) return 1;
  std::uint16_t stamp = 0;
  engine::GetFormatStamp(view.DataFile(), &stamp);
  std::printf("%u\n", stamp);
  return 0;
}

// Like Stamp: an optional change first, then the bit read back through a read-only open.
int Option(const std::string& a_sDatabase, const Args& a_args) {
  if (!a_args.empty()) {
    if (a_args[0] != "on" && a_args[0] != "off") return Usage("option takes on or off, not '" + a_args[0] + "'");
    const int rc = SetResourceDatabaseCreationOption(BasePath(a_sDatabase), a_args[0] == "on");
    if (rc != 0) return Failure(FormatString("cannot change the option: %s", engine::DescribeResult(rc)));
  }
  Database_c d;
  if (!d.OpenForReading(a_sDatabase)) return 1;
  int code = 0;
  // false means either a clear bit or a failed read; a non-zero code tells the two apart.
  const bool set = d.db().HasCreationOption(&code);
  if (!set && code != 0)
    return Failure(FormatString("cannot read the creation parameters: %s", engine::DescribeResult(code)));
  std::printf("%s\n", set ? "on" : "off");
  return 0;
}

int Convert(const std::string& a_sFolder, const Args&) {
  std::string withSeparator = a_sFolder;
  // The conversion gets a folder path that ends in a separator, so one is added when missing; an
  // empty FOLDER becomes "/".
  if (withSeparator.empty() || (withSeparator.back() != '/' && withSeparator.back() != '\\')) withSeparator += '/';
  std::string message;
  if (!ConvertResourceDatabase(withSeparator, message)) return Failure("conversion failed: " + message);
  // Printed only after the conversion returned success.
  std::printf("current\n");
  return 0;
}

// The binary-patch library's callback: every report is taken, nothing stops it.
LPVOID GoOn(UINT, LPVOID) {
  // Static, so the pointer handed back stays valid after the call returns.
  static char go[] = "";
  return go;
}

int Patch(const std::string& a_sDatabase, const Args& a_args) {
  // a_args holds PATCH and optionally LIBRARY, so two arguments mean a library was named.
  const std::string library = a_args.size() == 2 ? a_args[1] : "patchw32.dll";
  HMODULE module = LoadLibraryA(library.c_str());
  if (!module) return Failure("cannot load " + library);
  // The entry is looked up by its decorated export name.
  auto entry = reinterpret_cast<RTPATCHAPPLY32_FN>(GetProcAddress(module, "RTPatchApply32@12"));
  if (!entry) {
    FreeLibrary(module);
    return Failure(library + " has no entry RTPatchApply32");
  }
  // The entry is registered only for this patch and cleared before FreeLibrary, so no registered
  // pointer outlives the loaded library.
  SetRTPatchEntry(entry, &GoOn);
  const int rc = PatchDatabase(a_sDatabase.c_str(), a_args[0].c_str());
  SetRTPatchEntry(nullptr, nullptr);
  FreeLibrary(module);
  if (rc != 0) {
    return Failure(FormatString("the resource patch %s failed with code %d (the patcher log tells more)",
                                a_args[0].c_str(), rc));
  }
  return 0;
}

// A merge walk over two cursors that are both in key order. The smaller key is reported as present
// on one side only, and that side advances; equal keys compare size and bytes, and both sides
// advance. E.g. keys {1,3} and {2,3}: 1 only in the first, 2 only in the second, then 3 compared.
int Compare(const std::string& a_sDatabase, const Args& a_args) {
  Database_c a, b;
  if (!a.OpenForReading(a_sDatabase) || !b.OpenForReading(a_args[0])) return 1;
  BlockDatabaseCursor cursorA(a.db()), cursorB(b.db());
  struct Side {
    BlockDatabaseCursor& cursor;
    ResourceKey key;
    std::uint32_t size = 0;
    const std::uint8_t* data = nullptr;
    bool atEnd = false;
    int rc = 0;
    void Next() {
      rc = cursor.Next(&key.Type, &key.Instance, &size, &data);
      // Any non-zero result ends a side; the result is checked after the loop.
      atEnd = rc != 0;
    }
  } sideA{cursorA, {}}, sideB{cursorB, {}};
  sideA.Next();
  sideB.Next();
  unsigned long same = 0, differences = 0;
  auto report = [&](const char* what, const ResourceKey& key) {
    // Only the first ten differences are printed; all of them are counted.
    if (++differences <= 10) std::printf("%s %u %u\n", what, key.Type, key.Instance);
  };
  while (!sideA.atEnd || !sideB.atEnd) {
    if (sideB.atEnd || (!sideA.atEnd && sideA.key < sideB.key)) {
      report("only in the first:", sideA.key);
      sideA.Next();
    } else if (sideA.atEnd || sideB.key < sideA.key) {
      report("only in the second:", sideB.key);
      sideB.Next();
    } else {
      // Two blobs of size zero count as equal without comparing bytes.
      if (sideA.size == sideB.size && (sideA.size == 0 || std::memcmp(sideA.data, sideB.data, sideA.size) == 0)) {
        ++same;
      } else {
        report("different blobs:", sideA.key);
      }
      sideA.Next();
      sideB.Next();
    }
  }
  for (const Side* side : {&sideA, &sideB}) {
    // A side that ended with any result other than 101 stopped early, and the comparison fails
    // even if differences were already printed.
    if (side->rc != 101) {
      return Failure(FormatString("the walk of %s stopped at %s with result %d",
                                  side == &sideA ? a_sDatabase.c_str() : a_args[0].c_str(),
                                  Key(side->key.Type, side->key.Instance).c_str(), side->rc));
    }
  }
  if (differences > 10) std::printf("... %lu differences in all\n", differences);
  if (differences == 0) std::printf("same: %lu records\n", same);
  // 1 means the pairs differ; 0 that every record matched.
  return differences == 0 ? 0 : 1;
}

struct Command_t {
  const char* name;
  // These count the arguments after DATABASE, e.g. get takes 2 or 3 (TYPE INSTANCE [FILE]).
  std::size_t minArgs, maxArgs;  // after DATABASE
  const char* shape;             // the arguments, for a usage error
  int (*run)(const std::string& a_sDatabase, const Args& a_args);
};

// Two wrappers give put the table's plain signature; main swaps in PutWithCreate when --create was
// given.
int PutWithoutCreate(const std::string& a_sDatabase, const Args& a_args) { return Put(a_sDatabase, a_args, false); }
int PutWithCreate(const std::string& a_sDatabase, const Args& a_args) { return Put(a_sDatabase, a_args, true); }

const Command_t kCommands[] = {
    {"info", 0, 0, "DATABASE", Info},
    {"list", 0, 1, "DATABASE [TYPE]", List},
    {"get", 2, 3, "DATABASE TYPE INSTANCE [FILE]", Get},
    {"verify", 0, 0, "DATABASE", Verify},
    {"put", 3, 3, "DATABASE TYPE INSTANCE FILE [--create]", PutWithoutCreate},
    {"delete", 2, 2, "DATABASE TYPE INSTANCE", Delete},
    {"rebuild", 0, 0, "DATABASE", Rebuild},
    {"stamp", 0, 1, "DATABASE [STAMP]", Stamp},
    {"option", 0, 1, "DATABASE [on|off]", Option},
    {"convert", 0, 0, "FOLDER", Convert},
    {"patch", 1, 2, "DATABASE PATCH [LIBRARY]", Patch},
    {"compare", 1, 1, "DATABASE OTHER", Compare},
};

}  // namespace

int main(int argc, char** argv) {
  Args args(argv + 1, argv + argc);
  bool create = false;
  // --create may appear anywhere and is removed before the command is matched. Other words
  // starting with '-' are unknown options, except "-" alone and ones followed by a digit, so "-"
  // for standard input still reaches put.
  for (auto it = args.begin(); it != args.end();) {
    if (*it == "--help" || *it == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (*it == "--version") {
      std::printf("%s\n", qx::VersionLine("rdbtool").c_str());
      return 0;
    }
    if (*it == "--create") {
      create = true;
      it = args.erase(it);
    } else if (it->size() > 1 && (*it)[0] == '-' && !std::isdigit(static_cast<unsigned char>((*it)[1]))) {
      return Usage("unknown option " + *it);
    } else {
      ++it;
    }
  }
  if (args.empty()) {
    std::fputs("usage: rdbtool COMMAND DATABASE [ARGUMENTS]; 'rdbtool --help' describes the commands\n", stderr);
    return 2;
  }
  for (const Command_t& c : kCommands) {
    if (args[0] != c.name) continue;
    // rest is everything after COMMAND DATABASE. The min keeps the start inside the vector when
    // only the command was given, and args.size() < 2 then reports the missing DATABASE.
    const Args rest(args.begin() + std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(args.size())), args.end());
    if (args.size() < 2 || rest.size() < c.minArgs || rest.size() > c.maxArgs)
      return Usage(std::string(c.name) + " wants " + c.shape);
    // --create is refused for every command but put.
    if (create && c.run != PutWithoutCreate) return Usage("--create belongs to put");
    // args[1] is DATABASE, or FOLDER for convert.
    return (create ? PutWithCreate : c.run)(args[1], rest);
  }
  return Usage("unknown command '" + args[0] + "'");
}
