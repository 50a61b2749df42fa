/*
 * Verifies minisign signatures with libsodium. The key and signature texts are decoded from base64
 * and split into lines. Their binary parts are checked for size and algorithm tag, and Ed25519
 * detached verification then runs over the data and over the trusted comment. parse_public_key and
 * parse_signature produce fixed-layout structs, and check_key_id must pass before any signature is
 * checked. verify_minisign checks the data signature before the comment's global signature, and
 * each failed check throws Error with a message naming what did not match.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "common/error.h"

namespace pelorin::desktop {
namespace {

// The key id sits right after the two-byte algorithm tag in both the key and the signature blobs,
// so the id starts at offset 2 and the key or signature bytes at 2 + 8 = 10.
constexpr std::size_t kKeyIdBytes = 8;

// Returns an empty string when the text holds only spaces, tabs, CR or LF; otherwise it returns
// the span from the first to the last other character, e.g. "  abc\r\n" gives "abc".
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Splits on LF, strips one trailing CR per line and drops empty lines, so a trailing newline or
// CRLF endings do not change the line count the parsers check; "a\n\nb\n" gives two lines.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    std::string line(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// sodium_init returns 1 when libsodium is already initialised, which passes this check, so each
// entry point may call it again.
void init_sodium() {
  if (sodium_init() < 0) throw Error("The signature library could not be initialised");
}

struct PublicKey {
  unsigned char id[kKeyIdBytes];
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
};

// Decodes twice. The stored text is base64 of the whole key file, and that file's second line is
// itself base64 of 2 + 8 + 32 = 42 bytes: the "Ed" tag, the key id and the Ed25519 key.
PublicKey parse_public_key(std::string_view encoded) {
  const std::string text = base64_decode(trim(encoded));
  const auto lines = lines_of(text);
  if (lines.size() != 2 || lines[0].rfind("untrusted comment:", 0) != 0)
    throw Error("The update public key is not a minisign public key");
  const std::string raw = base64_decode(lines[1]);
  if (raw.size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || raw.compare(0, 2, "Ed") != 0)
    throw Error("The update public key is not an Ed25519 minisign key");
  PublicKey key{};
  std::memcpy(key.id, raw.data() + 2, kKeyIdBytes);
  std::memcpy(key.key, raw.data() + 2 + kKeyIdBytes, sizeof key.key);
  return key;
}

}  // namespace

// The buffer allows 3 bytes per 4 characters plus 3 of slack (152 characters give 117 bytes) and
// is then shrunk to the decoded length. With no ignore set, whitespace is rejected, and requiring
// end to reach the text's end rejects any characters the decoder stopped at.
std::string base64_decode(std::string_view text) {
  init_sodium();
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    throw Error("Malformed base64 text");
  out.resize(length);
  return out;
}

namespace {

// Holds one parsed signature file; raw keeps the whole 2 + 8 + 64 = 74-byte blob from the second
// line, so the key id and signature bytes are read from it by offset.
struct Signature {
  std::string algorithm;  // "Ed" or "ED"
  std::string raw;        // algorithm, key id, signature
  std::string comment;    // the trusted comment's text
  std::string global;     // the signature over the signature and the trusted comment
};

// Accepts either the signature file's text or base64 of it: text not starting with the
// untrusted-comment prefix is decoded first. The result must have exactly four non-empty lines:
// untrusted comment, signature blob, trusted comment and global signature.
Signature parse_signature(std::string_view signature) {
  std::string sig_text(trim(signature));
  if (sig_text.rfind("untrusted comment:", 0) != 0) sig_text = base64_decode(sig_text);
  const auto lines = lines_of(sig_text);
  if (lines.size() != 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
      lines[2].rfind("trusted comment: ", 0) != 0)
    throw Error("The update signature is not a minisign signature");
  Signature parsed;
  parsed.raw = base64_decode(lines[1]);
  if (parsed.raw.size() != 2 + kKeyIdBytes + crypto_sign_BYTES)
    throw Error("The update signature has the wrong length");
  parsed.algorithm = parsed.raw.substr(0, 2);
  if (parsed.algorithm != "Ed" && parsed.algorithm != "ED")
    throw Error("The update signature uses an unknown algorithm");
  // The comment is kept byte for byte after the "trusted comment: " prefix, because the global
  // signature covers exactly these bytes.
  parsed.comment = lines[2].substr(std::strlen("trusted comment: "));
  parsed.global = base64_decode(lines[3]);
  if (parsed.global.size() != crypto_sign_BYTES)
    throw Error("The update signature has the wrong length");
  return parsed;
}

// Points into s.raw, so the result is valid only while that Signature lives.
const unsigned char* signature_bytes(const Signature& s) {
  return reinterpret_cast<const unsigned char*>(s.raw.data() + 2 + kKeyIdBytes);
}

void check_key_id(const PublicKey& key, const Signature& s) {
  if (std::memcmp(s.raw.data() + 2, key.id, kKeyIdBytes) != 0)
    throw Error("The update was signed with a different key");
}

// The trusted comment is signed together with the signature, so it cannot be swapped.
void verify_comment(const PublicKey& key, const Signature& s) {
  // The signed message is the 64 signature bytes directly followed by the comment text, with no
  // separator.
  std::string signed_part(reinterpret_cast<const char*>(signature_bytes(s)), crypto_sign_BYTES);
  signed_part += s.comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(s.global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), key.key) != 0)
    throw Error("The update signature's trusted comment does not verify");
}

}  // namespace

std::string verify_minisign(std::string_view public_key, std::string_view signature,
                            std::string_view data) {
  init_sodium();
  // Order: key id, then the data signature, then the comment's signature; the comment is returned
  // only after both signatures verify.
  const PublicKey key = parse_public_key(public_key);
  const Signature s = parse_signature(signature);
  check_key_id(key, s);
  bool valid = false;
  // "ED" signs the BLAKE2b-512 hash of the data (crypto_generichash, 64-byte output, no key)
  // rather than the data itself, so the data is hashed here and the digest is verified.
  if (s.algorithm == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    valid = crypto_sign_verify_detached(signature_bytes(s), digest, sizeof digest, key.key) == 0;
  } else {
    valid = crypto_sign_verify_detached(signature_bytes(s),
                                        reinterpret_cast<const unsigned char*>(data.data()),
                                        data.size(), key.key) == 0;
  }
  if (!valid) throw Error("The update's signature does not verify");
  verify_comment(key, s);
  return s.comment;
}

// Checks only the key id and the trusted comment's global signature. The data is not looked at, so
// the downloaded bytes still need verify_minisign.
std::string verified_trusted_comment(std::string_view public_key, std::string_view signature) {
  init_sodium();
  const PublicKey key = parse_public_key(public_key);
  const Signature s = parse_signature(signature);
  check_key_id(key, s);
  verify_comment(key, s);
  return s.comment;
}

}  // namespace pelorin::desktop
