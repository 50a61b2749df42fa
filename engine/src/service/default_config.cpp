#include "service/default_config.h"

#include <cstdint>
#include <cstdio>

namespace pelorin::service {
namespace {

// The path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string lossy_utf8(const std::string& bytes) {
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool valid = len != 0 && i + len <= bytes.size();
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; valid && k < len; ++k) {
      auto c = static_cast<unsigned char>(bytes[i + k]);
      if ((c & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
    if (valid && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                  (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) {
      valid = false;
    }
    if (valid) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

// A YAML double-quoted scalar, so that any path reads back as itself.
std::string yaml_double_quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string default_config_yaml(const std::filesystem::path& inbox_dir) {
  std::string inbox = lossy_utf8(inbox_dir.string());
#ifdef _WIN32
  // A backslash is a separator only where the platform says so; elsewhere it is a name character.
  for (char& c : inbox) {
    if (c == '\\') c = '/';
  }
#endif
  return "# Pelorin HL7 Broker Configuration\n"
         "# Auto-generated default configuration\n"
         "\n"
         "# TCP Server for MLLP connections\n"
         "tcp:\n"
         "  port: 7700\n"
         "  host: \"0.0.0.0\"\n"
         "  enabled: true\n"
         "\n"
         "# File Watcher - monitors directory for HL7 files\n"
         "watcher:\n"
         "  enabled: true\n"
         "  directory: " +
         yaml_double_quoted(inbox) +
         "\n"
         "\n"
         "# Worker Pool\n"
         "workers:\n"
         "  count: 2\n"
         "  max_attempts: 10\n"
         "\n"
         "# REST API\n"
         "api:\n"
         "  port: 7888\n"
         "  host: \"127.0.0.1\"\n"
         "  enabled: true\n"
         "\n"
         "# Message Sinks (at least one required)\n"
         "sinks:\n"
         "  - type: webhook\n"
         "    url: \"http://127.0.0.1:7500/hl7-messages\"\n"
         "    timeout: 30\n"
         "    # secret: \"sample-signing-passcode\"\n"
         "\n"
         "# MSH Header Overrides (optional)\n"
         "# msh_overrides:\n"
         "#   sending_application: \"PELORIN\"\n"
         "#   sending_facility: \"CLINIC\"\n"
         "#   processing_id: \"P\"\n";
}

}  // namespace pelorin::service
