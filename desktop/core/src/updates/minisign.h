#pragma once
// Verification of minisign signatures (Ed25519) with libsodium.
#include <string>
#include <string_view>

namespace pelorin::desktop {

// Checks `signature` (the text of a minisign signature file, or that text in base64) over
// exactly `data` against `public_key` (the base64 form of a minisign public-key file, as the
// build carries it: 152 characters). Both the plain ("Ed") and the prehashed ("ED", BLAKE2b-512)
// forms are accepted; the trusted comment's global signature must verify too. Answers the
// trusted comment. Throws pelorin::Error saying what did not match.
std::string verify_minisign(std::string_view public_key, std::string_view signature,
                            std::string_view data);

// The trusted comment of `signature` once its global signature verifies against `public_key`,
// before the signed file itself is at hand. Throws pelorin::Error as verify_minisign does.
std::string verified_trusted_comment(std::string_view public_key, std::string_view signature);

// Base64 (standard alphabet, padded) to bytes; throws pelorin::Error on malformed input.
std::string base64_decode(std::string_view text);

}  // namespace pelorin::desktop
