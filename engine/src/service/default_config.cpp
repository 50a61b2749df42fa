/*
 * Builds the default YAML configuration for an inbox folder. The folder path is made valid UTF-8,
 * and on Windows its separators become forward slashes. It is then quoted by yaml_double_quoted
 * and spliced into a fixed template in which every other setting is literal text.
 */
#include "service/default_config.h"

#include "common/utf8_repair.h"
#include "config/yaml_form.h"

namespace pelorin::service {

std::string default_config_yaml(const std::filesystem::path& inbox_dir) {
  // Bytes that are not UTF-8 become U+FFFD, so the file always reads.
  std::string inbox = to_valid_utf8(inbox_dir.string());
#ifdef _WIN32
  // A backslash is a separator only where the platform says so; elsewhere it is a name character.
  for (char& c : inbox) {
    // Windows accepts forward slashes as well, so C:\Users\a\inbox is written as C:/Users/a/inbox.
    if (c == '\\') c = '/';
  }
#endif
  // The inbox path is the only value that varies; changing any other default means editing this
  // literal and the summary in the header together.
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
         config::yaml_double_quoted(inbox) +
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
