/*
 * Makes an Ed25519 key pair with libsodium and writes public keys and signatures in the minisign
 * text layout, base64 encoded as the update settings take them. HttpsServer uses openssl to make a
 * short-lived certificate authority and a localhost certificate signed by it. It then starts a
 * Python HTTPS server over the www folder and reads the server's port from the first line the
 * server prints. Both classes keep their files in a temporary folder that is removed with the
 * object.
 */
#include "support/update_fixture.h"

#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "daemon/process_runner.h"
#include "updates/update_settings.h"

namespace pelorin::desktop::testing {

std::string base64(const std::string& bytes) {
  // The encoded length includes a terminating NUL, which is dropped after encoding; 3 bytes give
  // 5, then 4 characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

namespace {

std::string hex(const unsigned char* data, std::size_t size) {
  // There is room for the NUL that sodium_bin2hex writes, which is then trimmed off: the 8-byte
  // key id gives 16 characters.
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, size);
  out.resize(size * 2);
  return out;
}

std::string bytes(const unsigned char* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

void must_run(const std::vector<std::string>& argv) {
  const auto result = run_process(argv, std::chrono::seconds(60));
  // Any run that does not succeed throws with its failure text, which stops the server set-up at
  // the failing openssl step.
  if (!succeeded(result)) throw std::runtime_error(failure_of(result));
}

}  // namespace

TestSigner::TestSigner() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  // The key id is random, so signatures from two signers name different ids as well as different
  // keys.
  randombytes_buf(id_, sizeof id_);
  crypto_sign_keypair(public_, secret_);
}

std::string TestSigner::public_key() const {
  // The key line is base64 of "Ed", the id and the 32-byte public key, under a comment line with
  // the id in hex; the whole two-line text is then base64 encoded again.
  const std::string text = "untrusted comment: minisign public key " + hex(id_, sizeof id_) + "\n" +
                           base64("Ed" + bytes(id_, sizeof id_) + bytes(public_, sizeof public_)) +
                           "\n";
  return base64(text);
}

std::string TestSigner::signature_text(const std::string& data, bool prehashed,
                                       const std::string& comment) const {
  unsigned char sig[crypto_sign_BYTES];
  // Prehashed signs the 64-byte BLAKE2b digest of the data instead of the data itself and marks
  // the signature line "ED".
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    crypto_sign_detached(sig, nullptr, digest, sizeof digest, secret_);
  } else {
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), secret_);
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment, so
  // changing the comment in the text breaks it.
  const std::string global_input = bytes(sig, sizeof sig) + comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), secret_);
  return "untrusted comment: signature from minisign secret key\n" +
         base64((prehashed ? "ED" : "Ed") + bytes(id_, sizeof id_) + bytes(sig, sizeof sig)) +
         "\n" + "trusted comment: " + comment + "\n" + base64(bytes(global, sizeof global)) + "\n";
}

std::string TestSigner::sign(const std::string& data, const std::string& comment,
                             bool prehashed) const {
  return base64(signature_text(data, prehashed, comment));
}

std::string release_comment(const std::string& version, const std::string& target) {
  // Without a target, the target is this build's update_target and update_arch joined by an
  // underscore, the same form as the manifest path's {{target}}_{{arch}}.
  return "timestamp:1700000000\tfile:pelorin-desktop\tversion:" + version +
         "\ttarget:" + (target.empty() ? update_target() + "_" + update_arch() : target);
}

HttpsServer::HttpsServer() {
  const auto dir = folder_.path();
  std::filesystem::create_directories(root());
  const auto p = [&](const char* name) { return (dir / name).string(); };
  must_run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"),
            "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=Pelorin Test CA"});
  must_run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("server.key"), "-out",
            p("server.csr"), "-subj", "/CN=localhost"});
  write_file(dir / "ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  must_run({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey",
            p("ca.key"), "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile",
            p("ext.cnf")});

  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  const std::string cert = p("server.pem"), key = p("server.key"), www = root().string();
  pid_ = ::fork();
  // Only the child's standard output goes to the pipe, so the server's error output still reaches
  // the test's console.
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl("/usr/bin/python3", "python3", PELORIN_HTTPS_SERVER_SCRIPT, cert.c_str(), key.c_str(),
            www.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The first line is the port; it comes once the server listens.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // An empty line means the server exited or closed its output before it printed a port.
  if (line.empty()) throw std::runtime_error("the HTTPS test server did not start");
  // std::stoi throws when the line is not a number.
  port_ = static_cast<std::uint16_t>(std::stoi(line));
}

HttpsServer::~HttpsServer() {
  // pid_ stays -1 unless the fork happened; waitpid after SIGTERM reaps the server so it leaves no
  // zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string HttpsServer::url(const std::string& path) const {
  // The host name is localhost, which the server certificate names.
  return "https://localhost:" + std::to_string(port_) + path;
}

}  // namespace pelorin::desktop::testing
