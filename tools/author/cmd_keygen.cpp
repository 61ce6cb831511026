// qxauthor keygen: makes the RSA key pair that patch sets are signed with.
#include <cryptopp/hex.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include <sys/stat.h>

#include <ostream>

#include "platform/fs/path.h"
#include "tools/author/command.h"
#include "tools/author/keyfile.h"

namespace qx::author {

namespace {

// Turns DER bytes into one line of hexadecimal digits (Crypto++'s HexEncoder writes capitals)
// ending in a newline, which is the text form both key files hold.
std::string Hex(const std::string& bytes) {
  std::string hex;
  CryptoPP::StringSource(bytes, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex)));
  return hex + "\n";
}

// Parses the options, refuses existing or coinciding targets, generates the pair in memory, then
// writes the private file before the public one; exit 2 is a usage error, 1 a failure.
int Run(const Args& args, std::ostream& out, std::ostream& err) {
  Options_c o(args, {"--public", "--private", "--bits"}, {"--force"});
  // The modulus length in bits, 2048 when --bits is absent, within 1024..8192.
  const long long bits = o.GetNumber("--bits", 2048, 1024, 8192);
  if (!o.ok() || !o.positional().empty() || !o.Has("--public") || !o.Has("--private")) {
    err << "qxauthor keygen: " << (o.ok() ? "wants --public FILE --private FILE" : o.error()) << "\n";
    return 2;
  }
  // Both files are checked before either is written, so a refused command
  // leaves no half of a new pair beside an old one.
  const bool force = o.Has("--force");
  for (const char* option : {"--private", "--public"}) {
    struct stat st;
    const std::string path = o.Get(option);
    // Existence is tested on the resolved path, the same form that is compared with NamesEqual
    // below.
    if (!force && ::stat(fs::ResolvePath(path).c_str(), &st) == 0) {
      err << "qxauthor keygen: " << path << " exists (use --force to replace it)\n";
      return 1;
    }
  }
  // Runs after the existence check, so it still refuses two names for one file when --force lets
  // both through.
  if (fs::NamesEqual(fs::ResolvePath(o.Get("--private")), fs::ResolvePath(o.Get("--public")))) {
    err << "qxauthor keygen: the public and the private key need two files\n";
    return 2;
  }
  std::string publicDer, privateDer;
  try {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSA::PrivateKey privateKey;
    // Key generation can throw, as can the DER encoding; every such CryptoPP::Exception becomes
    // exit status 1 before any file is written.
    privateKey.GenerateRandomWithKeySize(rng, static_cast<unsigned>(bits));
    CryptoPP::RSA::PublicKey publicKey(privateKey);
    CryptoPP::StringSink publicSink(publicDer), privateSink(privateDer);
    publicKey.DEREncode(publicSink);    // SubjectPublicKeyInfo
    privateKey.DEREncode(privateSink);  // PKCS #8 PrivateKeyInfo
  } catch (const CryptoPP::Exception& e) {
    err << "qxauthor keygen: " << e.what() << "\n";
    return 1;
  }
  std::string error;
  // The third argument is true only for the private file, which the help text says is readable by
  // its owner only.
  if (!WriteTextFile(o.Get("--private"), Hex(privateDer), true, force, &error) ||
      !WriteTextFile(o.Get("--public"), Hex(publicDer), false, force, &error)) {
    err << "qxauthor keygen: " << error << "\n";
    return 1;
  }
  out << "wrote " << bits << "-bit key pair: public " << o.Get("--public") << ", private " << o.Get("--private")
      << "\n";
  return 0;
}

}  // namespace

extern const Command_t kKeygenCommand = {
    "keygen", "make the RSA key pair that patch sets are signed with",
    "usage: qxauthor keygen --public FILE --private FILE [--bits N] [--force]\n"
    "Writes a new RSA key pair. The public key file holds the hexadecimal digits of the\n"
    "DER SubjectPublicKeyInfo, as the patcher reads \"cd_image\\data\\launcher\\varnok.pub\";\n"
    "the private key file holds the hexadecimal DER PKCS #8 key, readable by its owner only.\n"
    "options:\n"
    "  --bits N   modulus length, 1024..8192 (default 2048)\n"
    "  --force    replace existing files\n",
    Run};

}  // namespace qx::author
