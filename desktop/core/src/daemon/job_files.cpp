#include "daemon/job_files.h"

namespace pelorin::desktop {
namespace {

constexpr std::string_view kPlaceholder = "BINARY_PATH_PLACEHOLDER";

constexpr std::string_view kPlistTemplate =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "    <key>Label</key>\n"
    "    <string>com.vantyr.pelorin</string>\n"
    "    <key>ProgramArguments</key>\n"
    "    <array>\n"
    "        <string>BINARY_PATH_PLACEHOLDER</string>\n"
    "    </array>\n"
    "    <key>RunAtLoad</key>\n"
    "    <true/>\n"
    "    <key>KeepAlive</key>\n"
    "    <true/>\n"
    "    <key>AssociatedBundleIdentifiers</key>\n"
    "    <array>\n"
    "        <string>com.vantyr.pelorin</string>\n"
    "    </array>\n"
    "</dict>\n"
    "</plist>";

std::string xml_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A double-quoted word of a unit file: a backslash escapes inside the quotes, "%" starts a
// specifier, and in ExecStart "$" starts a variable.
std::string unit_word(std::string_view text, bool expands_variables) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += expands_variables ? "$$" : "$";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string launchd_plist(std::string_view executable) {
  std::string text(kPlistTemplate);
  const std::string value = xml_text(executable);
  for (auto at = text.find(kPlaceholder); at != std::string::npos;
       at = text.find(kPlaceholder, at + value.size()))
    text.replace(at, kPlaceholder.size(), value);
  return text;
}

std::string systemd_unit(std::string_view executable, const std::vector<std::string>& environment) {
  std::string variables;
  for (const auto& assignment : environment)
    variables += "Environment=" + unit_word(assignment, false) + "\n";
  // RestartSec=5: five restarts then span 20 s, beyond the default start limit of five
  // starts in 10 s, so a crashing engine keeps being retried instead of being given up on.
  return "[Unit]\n"
         "Description=Pelorin HL7 message broker\n"
         "\n"
         "[Service]\n" +
         variables + "ExecStart=" + unit_word(executable, true) +
         "\n"
         "Restart=always\n"
         "RestartSec=5\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

}  // namespace pelorin::desktop
