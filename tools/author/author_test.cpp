/*
 * Tests the qxauthor command in two ways: in process, through RunAuthor with string streams
 * catching its output and error text, and as the built program under QX_BINARY_DIR. The tests
 * expect status 0 for success, 1 for a failed operation and 2 for a usage error. Signatures are
 * checked twice: once by Verify, which repeats the patcher's Crypto++ steps, and once by
 * VerifyFileSignature itself. Patches are built from trees written by the rtpatch testing helpers,
 * and the patched folders are compared with Snapshot. RunOnTerminal spawns the program on a pseudo
 * terminal or a pipe to see how its progress output changes.
 */
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "patcher/integrity/signature.h"
#include "platform/rtpatch/builder.h"
#include "platform/rtpatch/testing/tree_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/author/command.h"
#include "tools/author/compression_options.h"

// Passed to posix_spawn so the spawned qxauthor inherits this test's environment.
extern char** environ;

namespace qx::author {
namespace {

using namespace qx::rtpatch::testing;

// One in-process run: the exit status and the whole text written to the output and error streams.
struct Result {
  int status;
  std::string out, err;
};

Result Author(const Args& args) {
  std::ostringstream out, err;
  int status = RunAuthor(args, out, err);
  return {status, out.str(), err.str()};
}

// Verifies the way the patcher does: the key file and the signature file are
// read through a hexadecimal decoder, the key decoded as SubjectPublicKeyInfo,
// the signature length checked against the modulus, then the filter fed the
// signature and then the whole signed file.
bool Verify(const std::string& keyFile, const std::string& signedFile, const std::string& sigFile) {
  using namespace CryptoPP;
  try {
    RSA::PublicKey key;
    // The key file holds hex text; HexDecoder turns it into the DER bytes that BERDecode reads as
    // the public key.
    FileSource keySource(keyFile.c_str(), true, new HexDecoder);
    key.BERDecode(keySource);
    RSASS<PKCS1v15, SHA1>::Verifier verifier(key);
    std::string signature;
    FileSource(sigFile.c_str(), true, new HexDecoder(new StringSink(signature)));
    // A signature of the wrong length is refused before any verifying; for a 1024-bit key
    // SignatureLength is 1024 / 8 = 128 bytes.
    if (signature.size() != verifier.SignatureLength()) return false;
    bool valid = false;
    // The filter writes its verdict as one bool into `valid`; with its default flags it expects
    // the signature first and the message after it.
    SignatureVerificationFilter filter(verifier, new ArraySink(reinterpret_cast<byte*>(&valid), sizeof valid));
    filter.Put(reinterpret_cast<const byte*>(signature.data()), signature.size());
    // The Redirector passes the file on to the filter without the source taking ownership of it;
    // pumping everything with the end message makes the filter emit its result.
    FileSource(signedFile.c_str(), true, new Redirector(filter), true);
    return valid;
  } catch (const Exception&) {
    return false;
  }
}

TEST(Author, EveryCommandHasHelp) {
  Result overview = Author({"--help"});
  EXPECT_EQ(overview.status, 0);
  for (const Command_t& c : Commands()) {
    EXPECT_NE(overview.out.find(c.name), std::string::npos) << c.name;
    Result help = Author({c.name, "--help"});
    EXPECT_EQ(help.status, 0) << c.name;
    EXPECT_EQ(help.out.rfind(std::string("usage: qxauthor ") + c.name, 0), 0u) << help.out;
    // Only commands whose help offers --level must also name the builder's default compression
    // settings.
    if (help.out.find("--level N") != std::string::npos) {
      const rtpatch::BuildOptions_t d;
      // Shifts bytes down to whole MiB, rounding down: 67108864 >> 20 = 64.
      const auto upTo = [](std::uint64_t bytes) { return "up to " + std::to_string(bytes >> 20) + " MiB"; };
      for (const std::string& setting :
           {upTo(d.tunedReference) + ":\n    " + rtpatch::ZstdSettingsText(d.level, d.tuning),
            "larger: " + rtpatch::ZstdSettingsText(d.largeLevel, {}) + "\n"}) {
        EXPECT_NE(help.out.find(setting), std::string::npos) << "the help names the builder's default: " << help.out;
      }
    }
  }
  // Both a missing command and an unknown command are usage errors.
  EXPECT_EQ(Author({}).status, 2);
  EXPECT_EQ(Author({"frobnicate"}).status, 2);
}

TEST(Author, UsageErrorsAreReportedWithStatusTwo) {
  // Each case is a misuse: wrong arguments, a missing option value, an unknown option, a refused
  // key size or a bad --zstd setting.
  const Args cases[] = {
      {"rtpatch", "a", "b"},
      {"rtpatch", "--level", "0", "a", "b", "c"},
      {"rtpatch", "--level"},
      {"rtpatch", "--bogus", "a", "b", "c"},
      {"apply"},
      {"apply", "a", "b", "c"},
      {"keygen", "--public", "x.pub"},
      {"keygen", "--public", "x.pub", "--private", "x.key", "--bits", "512"},
      {"sign", "--key", "k", "file"},
      {"rtpatch", "--zstd", "hashLog=99", "a", "b", "c"},
      {"patchset", "--zstd", "bogus", "--key", "k", "a", "b", "c"},
  };
  for (const Args& args : cases) {
    Result r = Author(args);
    EXPECT_EQ(r.status, 2) << args[0] << " " << r.err;
    EXPECT_FALSE(r.err.empty());
  }
}

TEST(Author, AGivenLevelHoldsForEveryFile) {
  const rtpatch::BuildOptions_t defaults;
  const struct {
    Args args;
    std::string settings;  // ZstdSettingsText of what the builder is given
    bool largeReferencesOwnLevel;  // the defaults' settings by reference size
  } cases[] = {
      {{}, rtpatch::ZstdSettingsText(defaults.level, defaults.tuning), true},
      {{"--level", "9"}, "level=9,ldm=1", false},  // the level's own parameters, as before --zstd
      {{"--zstd", "plain,level=12,hashLog=21"}, "level=12,hashLog=21,ldm=1", false},
      {{"--level", "9", "--zstd", "searchLog=3"}, "level=9,searchLog=3,ldm=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Options_c here knows only the level and zstd options, so ReadCompression is tested apart
    // from any one command.
    Options_c o(c.args, {kLevelOption, kZstdOption}, {});
    rtpatch::BuildOptions_t options;
    std::string error;
    ASSERT_TRUE(ReadCompression(o, options, &error)) << error;
    EXPECT_EQ(rtpatch::ZstdSettingsText(options.level, options.tuning), c.settings);
    // With no options the defaults keep their own settings for large references; once --level or
    // --zstd is given, one setting holds for every file and both thresholds become 0.
    EXPECT_EQ(options.largeReference > 0, c.largeReferencesOwnLevel);
    EXPECT_EQ(options.tunedReference > 0, c.largeReferencesOwnLevel);
  }
}

TEST(Author, SignatureVerifiesAsThePatcherChecksIt) {
  qx::test::TempDir dir;
  const std::string pub = dir / "varnok.pub", key = dir / "varnok.key";
  // A 1024-bit key keeps key generation fast; the private key file must come out readable and
  // writable by its owner only (0600).
  ASSERT_EQ(Author({"keygen", "--public", pub, "--private", key, "--bits", "1024"}).status, 0);
  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second keygen onto the existing files fails with status 1 and does not replace them.
  EXPECT_EQ(Author({"keygen", "--public", pub, "--private", key}).status, 1) << "no silent overwrite";

  WriteFile(dir / "V1-V2.CHK", "V1-V2.RTP:0123456789abcdef0123456789abcdef\n");
  ASSERT_EQ(Author({"sign", "--key", key, "--out", dir / "V1-V2.SIG", dir / "V1-V2.CHK"}).status, 0);
  EXPECT_TRUE(Verify(pub, dir / "V1-V2.CHK", dir / "V1-V2.SIG"));
  EXPECT_TRUE(VerifyFileSignature(pub.c_str(), (dir / "V1-V2.CHK").c_str(), (dir / "V1-V2.SIG").c_str()))
      << "the patcher's own check";

  // Line breaks and lower-case digits in the key and signature files are read the same.
  std::string keyText = ReadFile(pub), sigText = ReadFile(dir / "V1-V2.SIG");
  // Lower-cases the hex digits and inserts CRLF breaks through the text; both files must still
  // decode to the same bytes.
  for (std::string* text : {&keyText, &sigText}) {
    for (char& c : *text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t at = 40; at < text->size(); at += 41) text->insert(at, "\r\n");
  }
  WriteFile(dir / "wrapped.pub", keyText);
  WriteFile(dir / "wrapped.sig", sigText);
  EXPECT_TRUE(Verify(dir / "wrapped.pub", dir / "V1-V2.CHK", dir / "wrapped.sig"));

  // Changing only the last hex digit of the signed file must make both checks fail.
  WriteFile(dir / "V1-V2.CHK", "V1-V2.RTP:0123456789abcdef0123456789abcdee\n");
  EXPECT_FALSE(Verify(pub, dir / "V1-V2.CHK", dir / "V1-V2.SIG"));
  EXPECT_FALSE(VerifyFileSignature(pub.c_str(), (dir / "V1-V2.CHK").c_str(), (dir / "V1-V2.SIG").c_str()));

  // Keys that cannot sign are named for what they are; nothing is written.
  WriteFile(dir / "bad.key", "00112233");
  // Each refusal must name the key file and say why; the check file used as a key and a missing
  // file are refused too.
  const struct {
    std::string key, message;
  } refused[] = {
      {dir / "bad.key", "is not an RSA private key; sign needs the private key file made by 'qxauthor keygen'"},
      {pub, "is a public key; sign needs the private key file"},
      {dir / "V1-V2.CHK", "is not an RSA private key"},
      {dir / "none.key", "cannot open"},
  };
  for (const auto& r : refused) {
    const Result result = Author({"sign", "--key", r.key, "--out", dir / "x.sig", dir / "V1-V2.CHK"});
    EXPECT_EQ(result.status, 1) << r.key;
    EXPECT_NE(result.err.find(r.key), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
  }
  // None of the refused signings leaves an output file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "x.sig"));

  // A pair is written whole or not at all: an existing public key file stops
  // keygen before the private one is made.
  const Result kept = Author({"keygen", "--public", pub, "--private", dir / "other.key", "--bits", "1024"});
  EXPECT_EQ(kept.status, 1);
  EXPECT_NE(kept.err.find(pub + " exists"), std::string::npos) << kept.err;
  // The private key file was never created.
  EXPECT_FALSE(std::filesystem::exists(dir / "other.key"));
}

TEST(Author, RtpatchAndApplyUpdateAFolderAndABlob) {
  qx::test::TempDir dir;
  // The work folder starts as a copy of old; after apply it must match new exactly.
  WriteTree(dir / "old", {{"a.bin", Binary(20000, 1)}, {"b.txt", "b"}});
  WriteTree(dir / "new", {{"a.bin", Edited(Binary(20000, 1), 2)}, {"c/d.txt", "d"}});
  WriteTree(dir / "work", {{"a.bin", Binary(20000, 1)}, {"b.txt", "b"}});
  Result made = Author({"rtpatch", "--level", "9", dir / "old", dir / "new", dir / "p.rtp"});
  ASSERT_EQ(made.status, 0) << made.err;
  // a.bin is edited, c/d.txt is added and b.txt is deleted, which gives one of each.
  EXPECT_NE(made.out.find("1 added, 1 modified, 1 deleted"), std::string::npos) << made.out;
  Result applied = Author({"apply", "-v", dir / "p.rtp", dir / "work"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  // Entry names in the patch use backslashes, so c/d.txt is reported as c\d.txt.
  EXPECT_NE(applied.out.find("file: c\\d.txt"), std::string::npos) << applied.out;
  EXPECT_EQ(Snapshot(dir / "work"), Snapshot(dir / "new"));

  // Two files: the entry is "tmp.dat" in the updated folder.
  WriteFile(dir / "blob/tmp.dat", "old blob");
  // Given two files instead of two folders, the patch turns b.txt's content "b" into d.txt's "d";
  // tmp.dat is rewritten to "b" before apply.
  ASSERT_EQ(Author({"rtpatch", "--quiet", dir / "old/b.txt", dir / "new/c/d.txt", dir / "blob.rtp"}).status, 0);
  WriteFile(dir / "blob/tmp.dat", "b");
  ASSERT_EQ(Author({"apply", dir / "blob.rtp", dir / "blob"}).status, 0);
  EXPECT_EQ(ReadFile(dir / "blob/tmp.dat"), "d");

  std::string damaged = ReadFile(dir / "p.rtp");
  // Flips the lowest bit of the middle byte, so apply must refuse the patch with code 9.
  damaged[damaged.size() / 2] ^= 1;
  WriteFile(dir / "bad.rtp", damaged);
  Result refused = Author({"apply", dir / "bad.rtp", dir / "work"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("code 9"), std::string::npos) << refused.err;
  // Mixing a folder with a single file is a usage error.
  EXPECT_EQ(Author({"rtpatch", dir / "old", dir / "new/c/d.txt", dir / "x.rtp"}).status, 2);
}

TEST(Author, ApplySaysWhatItDidAndWhereItStopped) {
  qx::test::TempDir dir;
  const Tree old = {{"version.id", "15.2\r\n"}, {"a.bin", Binary(20000, 1)}, {"b.txt", "b"}, {"gone.txt", "x"}};
  const Tree fresh = {{"version.id", "15.3\r\n"}, {"a.bin", Edited(Binary(20000, 1), 2)}, {"b.txt", "b"},
                      {"c/d.txt", "d"}};
  WriteTree(dir / "old", old);
  WriteTree(dir / "new", fresh);
  ASSERT_EQ(Author({"rtpatch", "-q", dir / "old", dir / "new", dir / "V15-2-V15-3.RTP"}).status, 0);
  std::filesystem::copy_file(dir / "V15-2-V15-3.RTP", dir / "update.rtp");

  // Three starting points: an older version with a different a.bin, the right version with a.bin
  // changed, and the right version with a.bin missing.
  Tree at151 = old, damaged = old, missing = old;
  at151["version.id"] = "15.1\r\n";
  at151["a.bin"] = Binary(20000, 3);
  damaged["a.bin"] = Edited(Binary(20000, 1), 4);
  missing.erase("a.bin");
  // Two files are patched, version.id and a.bin. When a.bin matches neither version, the folder's
  // version comes from version.id; the versions the patch expects come only from a name like
  // V15-2-V15-3.RTP.
  const struct {
    const char* name;
    Tree folder;
    std::string patch;
    int status;
    std::string out, err;  // "" for err: nothing on the error stream
  } cases[] = {
      {"the version the patch starts from", old, "V15-2-V15-3.RTP", 0, "2 files patched, 1 added, 1 removed\n", ""},
      {"applied before", fresh, "V15-2-V15-3.RTP", 0, "already up to date\n", ""},
      {"another version, told by the name", at151, "V15-2-V15-3.RTP", 1, "",
       "qxauthor apply: a.bin: file is neither the old nor the new version (code 36)\n"
       "qxauthor apply: the folder is at version 15.1; this patch updates 15.2 to 15.3\n"},
      {"another version, told by version.id", at151, "update.rtp", 1, "",
       "qxauthor apply: a.bin: file is neither the old nor the new version (code 36)\n"
       "qxauthor apply: the folder is at version 15.1; this patch starts from another version\n"},
      {"the right version with a changed file", damaged, "V15-2-V15-3.RTP", 1, "",
       "qxauthor apply: a.bin: file is neither the old nor the new version (code 36)\n"},
      {"a file to patch is missing", missing, "V15-2-V15-3.RTP", 1, "",
       "qxauthor apply: a.bin: file to patch is missing (code 15)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir / "work";
    // Each case starts from an empty work folder so that the result of one case does not carry
    // into the next.
    std::filesystem::remove_all(folder);
    WriteTree(folder, c.folder);
    const Result r = Author({"apply", dir / c.patch, folder});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Runs the built qxauthor with its output and error streams on a pseudo
// terminal, or on a pipe; all it wrote.
std::string RunOnTerminal(const Args& args, bool terminal) {
  int master = -1, slave = -1, pipeFds[2] = {-1, -1};
  if (terminal) {
    // Opens the master side of a pseudo terminal; grantpt and unlockpt are needed before its slave
    // can be opened by name.
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master);
    ::unlockpt(master);
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  } else if (::pipe(pipeFds) == 0) {
    master = pipeFds[0];
    slave = pipeFds[1];
  }
  // If either end is missing the program is not run, and the returned text matches no expectation.
  if (master < 0 || slave < 0) return "<no terminal>";
  std::vector<std::string> all = {QX_BINARY_DIR "/bin/qxauthor"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and standard error both go to the same terminal or pipe, so the text
  // interleaves them.
  posix_spawn_file_actions_adddup2(&actions, slave, 1);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  std::string text;
  char buffer[4096];
  for (ssize_t n; spawned == 0 && (n = ::read(master, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(master);
  // Reaps the child only after all its output has been read.
  if (spawned == 0) ::waitpid(pid, nullptr, 0);
  return text;
}

TEST(Author, ProgressShowsOnATerminalOnly) {
  qx::test::TempDir dir;
  // 300000 plus 200000 bytes makes 0.5 MB, the total the progress line shows at 2/2 files.
  WriteTree(dir / "old", {{"a.bin", Binary(300000, 1)}, {"b.bin", Binary(200000, 2)}});
  WriteTree(dir / "new", {{"a.bin", Edited(Binary(300000, 1), 3)}, {"b.bin", Edited(Binary(200000, 2), 4)}});
  const struct {
    const char* name;
    bool terminal;
    std::vector<std::string> options;
    bool progress;
  } cases[] = {
      {"terminal", true, {}, true},
      {"pipe", false, {}, false},
      {"terminal, quiet", true, {"-q"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = {"rtpatch"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {dir / "old", dir / "new", dir / "p.rtp"});
    const std::string text = RunOnTerminal(args, c.terminal);
    EXPECT_EQ(text.find("p.rtp: 2/2 files, 0.5 of 0.5 MB") != std::string::npos, c.progress) << text;
    // The carriage return that redraws the progress line appears only when progress is shown.
    EXPECT_EQ(text.find('\r') != std::string::npos, c.progress) << "no control characters off a terminal: " << text;
    // The summary line is printed whenever -q is not given, on a terminal or on a pipe.
    EXPECT_EQ(text.find("2 modified") != std::string::npos, c.options.empty()) << text;
  }
}

TEST(Author, ProgramRunsFromTheBuild) {
  const std::string program = QX_BINARY_DIR "/bin/qxauthor";
  // system returns 0 only when the shell and the program both exit with status 0.
  EXPECT_EQ(std::system((program + " --help > /dev/null").c_str()), 0);
  // A missing patch file must end with a non-zero status; its error text is thrown away.
  EXPECT_NE(std::system((program + " apply /nonexistent.rtp 2> /dev/null").c_str()), 0);
}

}  // namespace
}  // namespace qx::author
