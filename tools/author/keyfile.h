// Key and signature files of the authoring tools.
//
// The public key file is what the patcher reads as "varnok.pub": the DER
// encoding of an X.509 SubjectPublicKeyInfo (RSA), written as hexadecimal
// digits on one line. The private key file is the DER PKCS #8 PrivateKeyInfo
// in the same hexadecimal form; it is written readable by its owner only.
// Signatures are RSASSA-PKCS1-v1_5 with SHA-1 over the whole signed file,
// written as hexadecimal digits. Readers skip anything that is not a
// hexadecimal digit (line breaks, spaces) and take either letter case.
//
// Functions report failure as false with a message in words (what is wrong
// with which file, and what was expected); they hold no state.
#pragma once

#include <cryptopp/rsa.h>

#include <string>

namespace qx::author {

// The bytes that the hexadecimal digits of a text decode to.
std::string DecodeHexText(const std::string& text);

bool ReadTextFile(const std::string& path, std::string& content, std::string* error);

// Reads and checks the private key file `path` (made by "qxauthor keygen").
// A public key file, a file of another kind or a damaged key is refused with
// a message that says which it is; `command` names the command that wants
// the key ("patchset needs the private key made by keygen").
bool LoadPrivateKey(const std::string& path, const std::string& command, CryptoPP::RSA::PrivateKey& key,
                    std::string* error);

// Reads and checks the public key file `path` (made by "qxauthor keygen", as
// installations get it in "varnok.pub"): a private key file, a file of
// another kind or a damaged key is refused with a message that says which it
// is and that `command` needs the public key.
bool LoadPublicKey(const std::string& path, const std::string& command, CryptoPP::RSA::PublicKey& key,
                   std::string* error);

// The signature of every byte of `file` made with `key`, as hexadecimal digits.
bool SignFile(const CryptoPP::RSA::PrivateKey& key, const std::string& file, std::string& signature,
              std::string* error);

// Writes content to path through a temporary file; `privateFile` makes it
// readable by its owner only. With `overwrite` false an existing file is an error.
bool WriteTextFile(const std::string& path, const std::string& content, bool privateFile, bool overwrite,
                   std::string* error);

}  // namespace qx::author
