/*
 * Tests VerifyPatchSetFiles against real files in a temporary folder, signed with a test key. The
 * fixture writes the key and the two set files once. Each case then writes its own list and
 * signature and checks the fault kind, the file at fault and part of the words. The cases cover
 * the list's content, a genuine list of another set, and the signature step with its hooks and
 * their call order.
 */
#include "patcher/integrity/patch_set_verification.h"

// Crypto++ declares MD5 only in its Weak namespace when this macro is defined before its header is
// included.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "patcher/integrity/file_digest.h"
#include "patcher/integrity/integrity_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using qx::test::WriteBytes;

// Computes the expected digest with Crypto++ directly and formats it with DigestText. A genuine
// line therefore carries the text that the check compares against.
std::string Md5Text(const std::string& a_data) {
  unsigned char digest[kDigestBytes];
  CryptoPP::Weak::MD5().CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(a_data.data()), a_data.size());
  return DigestText(digest);
}

// A set's files in a folder of its own, signed with the test's key. Every
// case starts from a genuine set "V1-0-V1-1" and changes one thing.
class PatchSetVerificationTest : public ::testing::Test {
 protected:
  static constexpr const char* kStem = "V1-0-V1-1";

  // The key and the RTP and RES files are written once per test; the list and its signature are
  // written by each case.
  void SetUp() override {
    WriteBytes(Key(), m_signer.PublicKeyHex());
    Put("RTP", m_rtp);
    Put("RES", m_res);
  }
  // The trailing '/' matters because VerifyPatchSetFiles joins folder and name without adding a
  // separator.
  std::string Folder() const { return m_dir.str() + "/"; }
  std::string Key() const { return m_dir / "varnok.pub"; }
  std::string File(const std::string& a_sStem, const std::string& a_sExtension) const {
    return Folder() + a_sStem + "." + a_sExtension;
  }
  void Put(const std::string& a_sExtension, const std::string& a_sContent, const std::string& a_sStem = kStem) {
    WriteBytes(File(a_sStem, a_sExtension), a_sContent);
  }
  // A list and its genuine signature.
  void SignedList(const std::string& a_sList, const std::string& a_sStem = kStem) {
    Put("CHK", a_sList, a_sStem);
    Put("SIG", m_signer.SignHex(a_sList), a_sStem);
  }
  // Gives one entry with a CR LF line end; the digest is of the content given, not of the file on
  // disk, so passing other content forges a mismatch.
  std::string Line(const std::string& a_sName, const std::string& a_sContent) const {
    return a_sName + ":" + Md5Text(a_sContent) + "\r\n";
  }

  qx::test::TempDir m_dir;
  qx::test::TestSigner_c m_signer;
  const std::string m_rtp = "the file patch";
  const std::string m_res = "the resource patch";
};

TEST_F(PatchSetVerificationTest, OnlyASignedListOfExactlyTheSetsTwoFilesPasses) {
  const std::string rtp = std::string(kStem) + ".RTP";
  const std::string res = std::string(kStem) + ".RES";
  const std::string genuine = "# checksums\r\n" + Line(rtp, m_rtp) + Line(res, m_res);
  // The same digest with its letters in capitals, to show that digests are compared by their exact
  // text and not in a case-free way.
  std::string capitals = Md5Text(m_res);
  for (char& digit : capitals) digit = static_cast<char>(std::toupper(static_cast<unsigned char>(digit)));
  // Each case replaces the list and signs it anew, so the signature always holds and only the
  // list's content decides the verdict. problem is a substring that must appear in the verdict's
  // words; an empty one matches any text.
  struct Case_t {
    const char* name;
    std::string list;
    PatchSetVerdict_t::Fault_e fault;
    std::string problem;  // part of the verdict's words
  } cases[] = {
      {"genuine", genuine, PatchSetVerdict_t::kNone, ""},
      {"names in other letter case, blank lines and comments", "\n#a\n" + Line("v1-0-v1-1.res", m_res) + "\n" +
                                                                   Line("v1-0-V1-1.Rtp", m_rtp) + "# end\n",
       PatchSetVerdict_t::kNone, ""},
      {"the RES left out", Line(rtp, m_rtp), PatchSetVerdict_t::kListNotOfSet, "does not name V1-0-V1-1.RES"},
      {"the RTP left out", Line(res, m_res), PatchSetVerdict_t::kListNotOfSet, "does not name V1-0-V1-1.RTP"},
      {"comments only", "# nothing to check\r\n\r\n", PatchSetVerdict_t::kListNotOfSet, "does not name V1-0-V1-1.RTP"},
      {"an extra file", genuine + Line("other.dat", "x"), PatchSetVerdict_t::kListNotOfSet,
       "names 'other.dat', which is not a file of the set V1-0-V1-1"},
      {"another set's file instead", Line(rtp, m_rtp) + Line("V1-1-V1-2.RES", m_res), PatchSetVerdict_t::kListNotOfSet,
       "names 'V1-1-V1-2.RES'"},
      {"a path to the file", Line(rtp, m_rtp) + Line("..\\Patches\\" + res, m_res), PatchSetVerdict_t::kListNotOfSet,
       "which is not a file of the set"},
      {"a name with a trailing blank", Line(rtp, m_rtp) + Line(res + " ", m_res), PatchSetVerdict_t::kListNotOfSet,
       "which is not a file of the set"},
      {"a file named twice", genuine + Line(rtp, m_rtp), PatchSetVerdict_t::kListNotOfSet,
       "names V1-0-V1-1.RTP more than once"},
      {"a line without a colon", genuine + "V1-0-V1-1.RTP\r\n", PatchSetVerdict_t::kListLine, "line 4 has no ':'"},
      {"a digest that differs", Line(rtp, m_rtp) + Line(res, m_res + "x"), PatchSetVerdict_t::kDigest,
       "V1-0-V1-1.RES does not match its digest in "},
      {"a digest in capitals", Line(rtp, m_rtp) + res + ":" + capitals + "\r\n",
       PatchSetVerdict_t::kDigest, "V1-0-V1-1.RES does not match"},
  };
  // The folder is shared by all cases; only the CHK and SIG are rewritten, so the RTP and RES keep
  // the content their digests were computed from.
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    SignedList(c.list);
    const PatchSetVerdict_t verdict = VerifyPatchSetFiles(Folder(), kStem, Key());
    EXPECT_EQ(verdict.fault, c.fault) << verdict.problem;
    EXPECT_THAT(verdict.problem, HasSubstr(c.problem));
    // A verdict is expected to be genuine exactly when the case expects no words.
    EXPECT_EQ(verdict.IsGenuine(), c.problem.empty());
    // Digest faults blame the RES, the only file given wrong lines here, because the RTP line in
    // front of it is genuine. List faults blame the CHK, and a genuine set blames nothing.
    const std::string faulty = c.fault == PatchSetVerdict_t::kDigest ? File(kStem, "RES")
                               : c.fault == PatchSetVerdict_t::kNone ? ""
                                                                     : File(kStem, "CHK");
    EXPECT_EQ(verdict.file, faulty);
  }
}

// Another set's genuine list and signature, carried next to forged files
// under this set's name: the signature holds, but the list is not this set's.
TEST_F(PatchSetVerificationTest, AnotherSetsGenuineListDoesNotVouchForThisSet) {
  // The list is genuine and signed with the same key, but it is for set V0-9-V1-0 and is stored
  // under this set's name.
  const std::string other = "V0-9-V1-0";
  const std::string list = Line(other + ".RTP", "its patch") + Line(other + ".RES", "its resources");
  Put("CHK", list);
  Put("SIG", m_signer.SignHex(list));
  const PatchSetVerdict_t verdict = VerifyPatchSetFiles(Folder(), kStem, Key());
  EXPECT_EQ(verdict.fault, PatchSetVerdict_t::kListNotOfSet);
  // The RTP entry comes first in the list, so it is the name the refusal reports.
  EXPECT_THAT(verdict.problem, HasSubstr("names 'V0-9-V1-0.RTP', which is not a file of the set V1-0-V1-1"));
}

TEST_F(PatchSetVerificationTest, TheSignatureIsCheckedFirstAndThroughTheHook) {
  SignedList(Line(std::string(kStem) + ".RTP", m_rtp) + Line(std::string(kStem) + ".RES", m_res));
  std::vector<std::string> calls;
  PatchSetHooks_t hooks;
  // The hook records its arguments and accepts only the test's key file. The second run therefore
  // fails through the hook alone, without any real signature check.
  hooks.checkSignature = [&](const std::string& a_sKey, const std::string& a_sList, const std::string& a_sSignature) {
    calls.push_back("signature " + a_sKey + " " + a_sList + " " + a_sSignature);
    return a_sKey == Key();
  };
  hooks.beforeDigest = [&](const std::string& a_sPath) { calls.push_back("digest " + a_sPath); };
  hooks.afterDigest = [&] { calls.push_back("done"); };
  EXPECT_TRUE(VerifyPatchSetFiles(Folder(), kStem, Key(), hooks).IsGenuine());
  // Only one signature call is expected, and it comes before any digest. Each digest is bracketed
  // by its before and after calls, RTP first as the list orders them.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "signature " + Key() + " " + File(kStem, "CHK") + " " + File(kStem, "SIG"),
                       "digest " + File(kStem, "RTP"), "done", "digest " + File(kStem, "RES"), "done"}));

  // A list signed by another key, or no signature at all: nothing is digested.
  calls.clear();
  // other.pub is never written; the hook rejects it by name.
  const PatchSetVerdict_t verdict = VerifyPatchSetFiles(Folder(), kStem, Folder() + "other.pub", hooks);
  EXPECT_EQ(verdict.fault, PatchSetVerdict_t::kSignature);
  EXPECT_EQ(verdict.file, File(kStem, "CHK"));
  // The single call is the signature check: with the signature refused, no file is digested.
  EXPECT_EQ(calls.size(), 1u);
  // Without hooks the real check runs, and a missing signature file also yields kSignature.
  std::filesystem::remove(File(kStem, "SIG"));
  EXPECT_EQ(VerifyPatchSetFiles(Folder(), kStem, Key()).fault, PatchSetVerdict_t::kSignature);
}

}  // namespace
