#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/time.h"
#include "config/sections.h"
#include "parser/message.h"
#include "support/log_capture.h"
#include "worker/msh_overrides.h"

namespace pelorin::worker {
namespace {

const std::string kMessage =
    "MSH|^~\\&|APP^1.2.3^ISO|FAC|RAPP|RFAC|20250203090507||ADT^A01^ADT_A01|MSG001|P|2.5\r"
    "PID|1||123^^^HOSP^MR||DOE^JOHN";

std::string field(const parser::Message& message, std::size_t index) {
  return message.header().field(index).to_string();
}

TEST(MshOverridesTest, WritesEachSettingIntoItsField) {
  struct Case {
    config::MshOverrides overrides;
    std::size_t index;
    std::string expected;
  };
  auto with = [](auto set) {
    config::MshOverrides o;
    set(o);
    return o;
  };
  const std::vector<Case> cases = {
      // Later components and repetitions of the field stay.
      {with([](auto& o) { o.sending_application = "NEW"; }), 3, "NEW^1.2.3^ISO"},
      {with([](auto& o) { o.sending_facility = "SF"; }), 4, "SF"},
      {with([](auto& o) { o.receiving_application = "RA"; }), 5, "RA"},
      {with([](auto& o) { o.receiving_facility = "RF"; }), 6, "RF"},
      {with([](auto& o) { o.processing_id = "T"; }), 11, "T"},
      // The text is written as it is, separators and all.
      {with([](auto& o) { o.sending_facility = "A^B~C"; }), 4, "A^B~C"},
  };
  for (const auto& c : cases) {
    auto message = parser::Message::parse(kMessage);
    apply_msh_overrides(message.header(), c.overrides);
    EXPECT_EQ(field(message, c.index), c.expected) << "MSH-" << c.index;
    // Every other field is untouched.
    auto original = parser::Message::parse(kMessage);
    for (std::size_t i = 0; i < original.header().size(); ++i) {
      if (i != c.index) {
        EXPECT_EQ(field(message, i), field(original, i)) << "MSH-" << i;
      }
    }
    auto after_header = [](const parser::Message& m) {
      auto text = m.to_hl7_string();
      return text.substr(text.find('\r'));
    };
    EXPECT_EQ(after_header(message), after_header(original));
  }
}

TEST(MshOverridesTest, ShortHeaderGetsEmptyFieldsUpToTheTarget) {
  auto message = parser::Message::parse("MSH|^~\\&|A|B|C|D|E|F");
  std::string control_id = message.header().id();
  config::MshOverrides overrides;
  overrides.processing_id = "D";
  apply_msh_overrides(message.header(), overrides);
  EXPECT_EQ(message.to_hl7_string(), "MSH|^~\\&|A|B|C|D|E|F||" + control_id + "|D");
}

TEST(MshOverridesTest, RegeneratesTimestampAndControlId) {
  config::MshOverrides overrides;
  overrides.regenerate_timestamp = true;
  overrides.regenerate_control_id = true;
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

  auto before = hl7_timestamp(now_utc());
  auto first = parser::Message::parse(kMessage);
  apply_msh_overrides(first.header(), overrides);
  auto second = parser::Message::parse(kMessage);
  apply_msh_overrides(second.header(), overrides);
  auto after = hl7_timestamp(now_utc());

  for (const auto* m : {&first, &second}) {
    std::string stamp = field(*m, 7);
    EXPECT_TRUE(std::regex_match(stamp, std::regex("[0-9]{14}"))) << stamp;
    EXPECT_LE(before, stamp);
    EXPECT_GE(after, stamp);
    EXPECT_TRUE(std::regex_match(m->header().id(), uuid_v4)) << m->header().id();
    EXPECT_EQ(field(*m, 3), "APP^1.2.3^ISO");
  }
  EXPECT_NE(first.header().id(), second.header().id());
}

TEST(MshOverridesTest, NothingSetChangesNothingAndLogsAtDebug) {
  testing::LogCapture logs;
  auto message = parser::Message::parse(kMessage);
  apply_msh_overrides(message.header(), config::MshOverrides{});
  EXPECT_EQ(message.to_hl7_string(), kMessage);
  EXPECT_TRUE(logs.contains({"DEBUG pelorin::worker: Applied MSH overrides to message"}));
}

}  // namespace
}  // namespace pelorin::worker
