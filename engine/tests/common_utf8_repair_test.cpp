// Text from outside made UTF-8: each maximal ill-formed part becomes one U+FFFD.
#include <gtest/gtest.h>

#include "common/utf8_repair.h"

namespace pelorin {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8RepairTest, MaximalIllFormedPartsBecomeOneReplacementEach) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string whole;  // as a complete text
    std::string cut;    // as the start of a longer one
  };
  const std::string r = R;
  const Case cases[] = {
      {"valid stays", "caf\xC3\xA9 \xF0\x9F\x9A\x80", "caf\xC3\xA9 \xF0\x9F\x9A\x80",
       "caf\xC3\xA9 \xF0\x9F\x9A\x80"},
      {"stray byte", "a\xFFz", "a" + r + "z", "a" + r + "z"},
      {"truncated sequence inside", "a\xE2\x82z", "a" + r + "z", "a" + r + "z"},
      {"truncated sequence at the end", "a\xE2\x82", "a" + r, "a"},
      {"lone lead at the end", "a\xC3", "a" + r, "a"},
      {"surrogate", "\xED\xA0\x80", r + r + r, r + r + r},
      {"overlong", "\xC0\x80", r + r, r + r},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r, r + r + r + r},
      {"bad byte at the end stays a replacement", "a\x80", "a" + r, "a" + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_valid_utf8(c.bytes), c.whole);
    EXPECT_EQ(to_valid_utf8(c.bytes, true), c.cut);
  }
}

}  // namespace
}  // namespace pelorin
