// Signature checks and version order of updates.
#include <gtest/gtest.h>

#include "common/error.h"
#include "support/update_fixture.h"
#include "updates/minisign.h"
#include "updates/signed_release.h"
#include "updates/version.h"

namespace pelorin::desktop {
namespace {

using testing::TestSigner;

// Runs verify_minisign and returns the text of any std::exception it throws, or an empty string
// when it returns normally, so each expectation compares one string and an empty one means
// accepted.
std::string verify_error(const std::string& key, const std::string& sig, const std::string& data) {
  try {
    verify_minisign(key, sig, data);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Minisign, AcceptsBothFormsOverTheExactBytes) {
  TestSigner signer;
  // The explicit length of 13 keeps the embedded NUL and the five bytes after it ("package" 7, NUL
  // 1, "bytes" 5), so verification is checked over bytes that a C-string length would cut off.
  const std::string data = std::string("package\0bytes", 13);
  EXPECT_EQ(signer.public_key().size(), 152u);
  // The second argument of sign is the trusted comment and the third chooses the prehashed form
  // (false here, true on the next line), so both forms are checked against the same key and data.
  EXPECT_EQ(verify_error(signer.public_key(), signer.sign(data, "c", false), data), "");
  EXPECT_EQ(verify_error(signer.public_key(), signer.sign(data, "c", true), data), "");
  // The signature file's text itself (not base64-wrapped) is accepted too.
  EXPECT_EQ(verify_error(signer.public_key(), signer.signature_text(data, true, "c"), data), "");
}

TEST(Minisign, RefusesWhatDoesNotMatch) {
  TestSigner signer, other;
  const std::string data = "package";
  // Replaces the six characters "file:a" with "file:b" inside the signature text, so only the
  // trusted comment changes while the signature bytes stay as signed; verification must fail on
  // the trusted comment alone.
  auto swap_comment = [&](bool prehashed) {
    auto text = signer.signature_text(data, prehashed, "timestamp:1\tfile:a");
    text.replace(text.find("file:a"), 6, "file:b");
    return text;
  };
  struct Case {
    const char* name;
    std::string key, sig, data, error;
  };
  // Each case expects one exact error text. "packagf" differs from "package" only in its last
  // byte. "bm9wZQ==" is well-formed base64 whose content is not a signature, whereas "%%%" fails
  // at decoding.
  const Case cases[] = {
      {"changed data", signer.public_key(), signer.sign(data, "c"), data + "!",
       "The update's signature does not verify"},
      {"changed data, prehashed", signer.public_key(), signer.sign(data, "c", true), "packagf",
       "The update's signature does not verify"},
      {"other key", other.public_key(), signer.sign(data, "c"), data,
       "The update was signed with a different key"},
      {"changed trusted comment", signer.public_key(), swap_comment(false), data,
       "The update signature's trusted comment does not verify"},
      {"not a signature", signer.public_key(), "bm9wZQ==", data,
       "The update signature is not a minisign signature"},
      {"not base64", signer.public_key(), "%%%", data, "Malformed base64 text"},
      {"not a key", testing::base64("hello\nworld\n"), signer.sign(data, "c"), data,
       "The update public key is not a minisign public key"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the case name to any failure inside this iteration.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_error(c.key, c.sig, c.data), c.error);
  }
}

// verified_trusted_comment checks the comment against the key without the package bytes, so
// version and target can be trusted before the package is fetched; a version edited from 0.2.0 to
// 9.0.0, or a different key, must throw Error.
TEST(Minisign, TheTrustedCommentIsKnownBeforeThePackage) {
  TestSigner signer, other;
  const std::string comment = "timestamp:1\tfile:a\tversion:0.2.0\ttarget:linux_x86_64";
  const auto sig = signer.sign("package", comment);
  EXPECT_EQ(verified_trusted_comment(signer.public_key(), sig), comment);
  EXPECT_EQ(verify_minisign(signer.public_key(), sig, "package"), comment);
  auto text = signer.signature_text("package", false, comment);
  text.replace(text.find("0.2.0"), 5, "9.0.0");
  EXPECT_THROW(verified_trusted_comment(signer.public_key(), text), Error);
  EXPECT_THROW(verified_trusted_comment(other.public_key(), sig), Error);
}

TEST(SignedRelease, VersionAndTargetFromTheTrustedComment) {
  struct Case {
    const char* comment;
    const char* version;
    const char* target;
    const char* error;
  };
  // Fields are tab-separated key:value pairs in any order (the second case puts target first). An
  // empty version counts as missing, a repeated version is refused, and a space is not a
  // separator, so the last case finds no target.
  const Case cases[] = {
      {"timestamp:1\tfile:p\tversion:0.2.0\ttarget:linux_x86_64", "0.2.0", "linux_x86_64", ""},
      {"target:darwin_aarch64\tversion:1.0.0-rc.1", "1.0.0-rc.1", "darwin_aarch64", ""},
      {"timestamp:1700000000\tfile:pelorin", "", "",
       "The update signature's trusted comment has no version"},
      {"version:0.2.0", "", "", "The update signature's trusted comment has no target"},
      {"version:\ttarget:linux_x86_64", "", "",
       "The update signature's trusted comment has no version"},
      {"version:0.2.0\tversion:9.0.0\ttarget:linux_x86_64", "", "",
       "The update signature's trusted comment names its version twice"},
      {"version:0.2.0 target:linux_x86_64", "", "",
       "The update signature's trusted comment has no target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    // A case expecting success fails through EXPECT_STREQ(c.error, "") if parsing returns. A case
    // expecting an error fails if parsing returns, and otherwise compares the thrown message.
    try {
      const auto release = parse_signed_release(c.comment);
      EXPECT_EQ(release.version, c.version);
      EXPECT_EQ(release.target, c.target);
      EXPECT_STREQ(c.error, "");
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // check_signed_release compares exactly: "v0.2.0" is refused here though is_newer_version
  // accepts a leading v, and a different target is refused too.
  EXPECT_NO_THROW(check_signed_release({"0.2.0", "linux_x86_64"}, "0.2.0", "linux_x86_64"));
  EXPECT_THROW(check_signed_release({"0.2.0", "linux_x86_64"}, "v0.2.0", "linux_x86_64"), Error);
  EXPECT_THROW(check_signed_release({"0.2.0", "linux_x86_64"}, "0.2.0", "linux_aarch64"), Error);
}

TEST(Version, Order) {
  struct Case {
    const char* offered;
    const char* running;
    bool newer;
  };
  // Components compare as numbers (0.10.0 beats 0.9.9) and an equal version is not newer. A
  // pre-release ranks below its release, numeric pre-release parts compare as numbers (rc.10 beats
  // rc.9), other parts compare as text (beta beats alpha), and +build data is ignored.
  const Case cases[] = {
      {"0.1.2", "0.1.1", true},
      {"0.1.1", "0.1.1", false},
      {"0.1.0", "0.1.1", false},
      {"0.10.0", "0.9.9", true},
      {"v1.0.0", "0.1.1", true},
      {"1.0.0-rc.1", "1.0.0", false},
      {"1.0.0", "1.0.0-rc.1", true},
      {"1.0.0-rc.10", "1.0.0-rc.9", true},
      {"1.0.0-beta", "1.0.0-alpha", true},
      {"0.1.1+build.5", "0.1.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.offered) + " vs " + c.running);
    EXPECT_EQ(is_newer_version(c.offered, c.running), c.newer);
  }
  // Text that is not a three-part version, such as "latest" or the two-part "1.2", throws rather
  // than comparing as older.
  EXPECT_THROW(is_newer_version("latest", "0.1.1"), Error);
  EXPECT_THROW(is_newer_version("1.2", "0.1.1"), Error);
}

}  // namespace
}  // namespace pelorin::desktop
