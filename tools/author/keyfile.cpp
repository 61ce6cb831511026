/*
 * Reads and writes the tools' RSA key and signature files as hex text, using POSIX calls for file
 * access and Crypto++ for keys and signing. Loading a key goes from the text file to hex digits to
 * DER bytes, then to a BER decode into the wanted key type, and then to the key's own validation.
 * A failed decode is retried as the other half of the pair only to word the message. WriteTextFile
 * writes a sibling ".tmp" file, syncs it and renames it over the target, so the target holds
 * either the old content or all of the new. Every function reports failure through `error` and
 * keeps no state between calls.
 */
#include "tools/author/keyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cryptopp/files.h>
#include <cryptopp/hex.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include <cerrno>
#include <cstring>

#include "platform/fs/path.h"

namespace qx::author {

namespace {

// Gives the value 0..15 of one hex digit in either case, or -1 for any other character; callers
// skip characters that give -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DecodeHexText(const std::string& text) {
  std::string bytes;
  // Holds -1 while no digit of the current byte is pending, and the high nibble otherwise. Digits
  // pair up across skipped characters, so "4 1\n42" gives the bytes 0x41 0x42, and a last unpaired
  // digit is dropped.
  int high = -1;
  for (char c : text) {
    int v = HexValue(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return bytes;
}

bool ReadTextFile(const std::string& path, std::string& content, std::string* error) {
  const std::string resolved = fs::ResolvePath(path);
  int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // Cleared only after the open succeeds, so a failed open leaves `content` as it was; a failed
  // read leaves it partly filled.
  content.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; a read of 0 bytes is the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

namespace {

// Reads the hex key file at `path` into `key`; a file holding the other half
// of a pair (`Other`) is named as such. `wanted` ends every message.
template <class Key, class Other>
bool DecodeKeyFile(const std::string& path, const std::string& wanted, const char* kind, const char* otherKind,
                   Key& key, std::string* error) {
  std::string text;
  if (!ReadTextFile(path, text, error)) return false;
  // An empty result covers both an empty file and a file with no hex digit at all, and gets its
  // own message apart from a decode failure.
  const std::string der = DecodeHexText(text);
  if (der.empty()) {
    *error = path + " holds no hexadecimal key" + wanted;
    return false;
  }
  // The first decode alone decides success. On a Crypto++ exception, the same bytes are decoded
  // afresh as the other kind of key only to choose the message.
  try {
    CryptoPP::StringSource source(der, true);
    key.BERDecode(source);
    return true;
  } catch (const CryptoPP::Exception&) {
  }
  // Say what the file is instead, when it is the other half of the pair.
  try {
    CryptoPP::StringSource source(der, true);
    Other other;
    other.BERDecode(source);
    *error = path + " is a " + otherKind + " key" + wanted;
  } catch (const CryptoPP::Exception&) {
    *error = path + " is not an RSA " + kind + " key" + wanted;
  }
  return false;
}

}  // namespace

bool LoadPrivateKey(const std::string& path, const std::string& command, CryptoPP::RSA::PrivateKey& key,
                    std::string* error) {
  // `wanted` ends every message from DecodeKeyFile, so each error says which file the command
  // needs.
  const std::string wanted = "; " + command + " needs the private key file made by 'qxauthor keygen'";
  if (!DecodeKeyFile<CryptoPP::RSA::PrivateKey, CryptoPP::RSA::PublicKey>(path, wanted, "private", "public", key,
                                                                          error)) {
    return false;
  }
  CryptoPP::AutoSeededRandomPool rng;
  // A BER decode accepts any well-formed numbers; Validate at level 1 checks that they belong
  // together, drawing on the random pool for its tests.
  if (!key.Validate(rng, 1)) {
    *error = path + " holds a damaged RSA private key (its numbers do not belong together)";
    return false;
  }
  return true;
}

bool LoadPublicKey(const std::string& path, const std::string& command, CryptoPP::RSA::PublicKey& key,
                   std::string* error) {
  const std::string wanted = "; " + command + " needs the public key file made by 'qxauthor keygen' (varnok.pub)";
  if (!DecodeKeyFile<CryptoPP::RSA::PublicKey, CryptoPP::RSA::PrivateKey>(path, wanted, "public", "private", key,
                                                                          error)) {
    return false;
  }
  // Runs only the basic level 0 check, with no random source.
  if (!key.Validate(CryptoPP::NullRNG(), 0)) {
    *error = path + " holds a damaged RSA public key";
    return false;
  }
  return true;
}

bool SignFile(const CryptoPP::RSA::PrivateKey& key, const std::string& file, std::string& signature,
              std::string* error) {
  const std::string resolved = fs::ResolvePath(file);
  // Cleared first, since the StringSink appends to the string it is given.
  signature.clear();
  try {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer signer(key);
    // With pumpAll true, FileSource pushes the whole file in binary mode through the signer and
    // hex encoder within this statement. The filters created with new are owned and freed by the
    // chain. An unopenable file raises a Crypto++ exception, caught below.
    CryptoPP::FileSource(resolved.c_str(), true,
                         new CryptoPP::SignerFilter(rng, signer,
                                                    new CryptoPP::HexEncoder(new CryptoPP::StringSink(signature))),
                         /*binary=*/true);
  } catch (const CryptoPP::Exception& e) {
    *error = "cannot sign " + file + ": " + e.what();
    return false;
  }
  return true;
}

bool WriteTextFile(const std::string& path, const std::string& content, bool privateFile, bool overwrite,
                   std::string* error) {
  const std::string resolved = fs::ResolvePath(path);
  struct stat st;
  // lstat counts a symbolic link at `path` as an existing file, even when its target is missing.
  if (!overwrite && ::lstat(resolved.c_str(), &st) == 0) {
    *error = path + " exists (use --force to replace it)";
    return false;
  }
  const std::string temp = resolved + ".tmp";
  ::unlink(temp.c_str());
  // The process umask can narrow these modes further; with `privateFile` only the owner gets any
  // access.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, privateFile ? 0600 : 0644);
  if (fd < 0) {
    *error = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  bool ok = true;
  // Loops until every byte is written, continuing from `done` after a partial write and retrying
  // on EINTR.
  while (ok && done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  // fsync makes the data durable before the rename puts the name on it. close runs even after an
  // earlier failure, and its own failure also fails the call.
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temp.c_str(), resolved.c_str()) != 0) ok = false;
  // On failure the target is left as it was and the temporary file is removed.
  if (!ok) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
  }
  return ok;
}

}  // namespace qx::author
