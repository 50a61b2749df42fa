#include "service/default_config.h"

#include <cstdio>

#include "common/utf8.h"

namespace pelorin::service {
namespace {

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
  // Bytes that are not UTF-8 become U+FFFD, so the file always reads.
  std::string inbox = to_valid_utf8(inbox_dir.string());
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
