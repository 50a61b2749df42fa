#pragma once
// What the update tests need: minisign keys made on the spot, and a local HTTPS server with
// its own certificate authority.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_folder.h"

namespace pelorin::desktop::testing {

class TestSigner {
 public:
  TestSigner();
  // The build-setting form: base64 of the two-line public-key text.
  std::string public_key() const;
  // Base64 of the four-line signature text with `trusted_comment`; prehashed selects "ED" over
  // "Ed".
  std::string sign(const std::string& data, const std::string& trusted_comment,
                   bool prehashed = false) const;
  // The raw signature text, for tampering.
  std::string signature_text(const std::string& data, bool prehashed,
                             const std::string& comment) const;

 private:
  unsigned char id_[8];
  unsigned char public_[32];
  unsigned char secret_[64];
};

std::string base64(const std::string& bytes);

// The trusted comment a publisher signs a release with: minisign's own fields, then the
// release's version and target (this build's "{{target}}_{{arch}}" unless given).
std::string release_comment(const std::string& version, const std::string& target = {});

class HttpsServer {
 public:
  // Serves the files under root() at https://localhost:<port>/.
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::filesystem::path root() const { return folder_.path() / "www"; }
  std::string ca_file() const { return (folder_.path() / "ca.pem").string(); }
  std::string url(const std::string& path) const;

 private:
  TempFolder folder_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace pelorin::desktop::testing
