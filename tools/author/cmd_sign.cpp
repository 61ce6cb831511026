// qxauthor sign: signs a file (a patch's checksum list) with the private key.
#include <ostream>

#include "tools/author/command.h"
#include "tools/author/keyfile.h"

namespace qx::author {

namespace {

// The command wants exactly one FILE plus both --key and --out, or it returns 2. Loading the key,
// signing and writing run in a short-circuit chain. The first step to fail leaves its message in
// error and the command returns 1, and the signature file is written only after signing succeeds.
int Run(const Args& args, std::ostream& out, std::ostream& err) {
  Options_c o(args, {"--key", "--out"}, {"--force"});
  if (!o.ok() || o.positional().size() != 1 || !o.Has("--key") || !o.Has("--out")) {
    err << "qxauthor sign: " << (o.ok() ? "wants --key PRIVATE --out SIGNATURE FILE" : o.error()) << "\n";
    return 2;
  }
  CryptoPP::RSA::PrivateKey key;
  std::string signature, error;
  if (!LoadPrivateKey(o.Get("--key"), "sign", key, &error) || !SignFile(key, o.positional()[0], signature, &error) ||
      !WriteTextFile(o.Get("--out"), signature + "\n", false, /*overwrite=*/true, &error)) {
    err << "qxauthor sign: " << error << "\n";
    return 1;
  }
  out << "signed " << o.positional()[0] << " into " << o.Get("--out") << "\n";
  return 0;
}

}  // namespace

// This entry sits in the command table that RunAuthor searches by name.
extern const Command_t kSignCommand = {
    "sign", "sign a file (a checksum list) with the private key",
    "usage: qxauthor sign --key PRIVATE --out SIGNATURE FILE\n"
    "Signs every byte of FILE with RSASSA-PKCS1-v1_5 and SHA-1 and writes the signature\n"
    "as hexadecimal digits to SIGNATURE, as the patcher verifies a patch's .SIG file.\n"
    "PRIVATE is a private key file made by 'qxauthor keygen'.\n",
    Run};

}  // namespace qx::author
