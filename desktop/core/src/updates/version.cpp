/*
 * Decides whether an offered version outranks the running one by semantic-version precedence.
 * parse turns each text into three numbers plus pre-release identifiers. compare orders the cores,
 * then a release above a pre-release, then the identifiers pair by pair. Malformed text throws
 * Error naming the original text.
 */
#include "updates/version.h"

#include <charconv>
#include <string>
#include <vector>

#include "common/error.h"

namespace pelorin::desktop {
namespace {

struct Version {
  unsigned long long core[3] = {0, 0, 0};
  std::vector<std::string> pre;  // empty for a release
};

bool numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto end = s.find(sep, start);
    parts.emplace_back(
        s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A leading v and anything from + on are dropped first, then the first - splits off the
// pre-release, so "v1.2.3-rc.1+b7" gives core 1.2.3 and identifiers rc and 1. An empty identifier,
// as in "1.0.0-" or "1.0.0-a..b", throws. So does a core without three numeric parts, or a number
// that overflows unsigned long long.
Version parse(std::string_view text) {
  const std::string original(text);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version v;
  std::string_view core = text;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    v.pre = split(text.substr(dash + 1), '.');
    for (const auto& id : v.pre)
      if (id.empty()) throw Error("Invalid version: " + original);
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3) throw Error("Invalid version: " + original);
  for (int i = 0; i < 3; ++i) {
    const auto& p = parts[static_cast<std::size_t>(i)];
    if (!numeric(p) || std::from_chars(p.data(), p.data() + p.size(), v.core[i]).ec != std::errc())
      throw Error("Invalid version: " + original);
  }
  return v;
}

// Numerals compare by digit count and then digit by digit, so 9 ranks below 10 without conversion.
// Other identifiers compare byte-wise, and a numeric identifier ranks below any alphanumeric one.
int compare_identifiers(const std::string& a, const std::string& b) {
  const bool an = numeric(a), bn = numeric(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers rank lower
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compare(const Version& a, const Version& b) {
  for (int i = 0; i < 3; ++i)
    if (a.core[i] != b.core[i]) return a.core[i] < b.core[i] ? -1 : 1;
  // A release ranks above any pre-release of the same core: 1.0.0 beats 1.0.0-rc.1.
  if (a.pre.empty() || b.pre.empty())
    return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i)
    if (int c = compare_identifiers(a.pre[i], b.pre[i]); c != 0) return c;
  // When all shared identifiers tie, the longer list wins: 1.0.0-alpha ranks below 1.0.0-alpha.1.
  return a.pre.size() == b.pre.size() ? 0 : (a.pre.size() < b.pre.size() ? -1 : 1);
}

}  // namespace

bool is_newer_version(std::string_view offered, std::string_view running) {
  return compare(parse(offered), parse(running)) > 0;
}

}  // namespace pelorin::desktop
