/*
 * Tests the HL7-style message parser. Message::parse turns text into a header and segments, and
 * to_hl7_string writes them back. Header, Segment, Field, FieldRepeat and Component read and
 * change values by position. Accessors count from 0, while set_value counts from 1 and treats 0 as
 * the first. Three parameterised suites each run one shared test body, with a PrintTo overload and
 * a name lambda so every case is reported by its name. Expected texts holding NEWID accept any
 * newly made control identifier, which must match a version 4 UUID pattern and is then put in
 * before comparing.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "common/error.h"
#include "parser/message.h"

namespace pelorin::parser {
namespace {

// Only lower-case hex is accepted, with the version digit fixed at 4 and the variant digit one of
// 8, 9, a or b. regex_match needs the whole text to match, so an id with anything around it fails.
bool is_uuid_v4(const std::string& text) {
  // Static, so the pattern is compiled once for all calls.
  static const std::regex uuid(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, uuid);
}

// Replaces the placeholder NEWID in `expected` by the control identifier the parser gave.
std::string with_id(std::string expected, const std::string& id) {
  // Only the first NEWID is replaced, and 5 is the placeholder's length. Expected text without the
  // placeholder comes back unchanged, so kAdt keeps MSG001.
  if (auto pos = expected.find("NEWID"); pos != std::string::npos) expected.replace(pos, 5, id);
  return expected;
}

// One round-trip case. The name labels the test instance through the instantiation's lambda, so it
// must be a valid gtest test name.
struct TextCase {
  const char* name;
  std::string input;
  std::string expected;  // NEWID: a control identifier the parser must have made
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseTextTest : public testing::TestWithParam<TextCase> {};

// Checks each case in three steps. The control id must be a new UUID when the expected text asks
// for one. The written text must equal the expected text with that id filled in. Parsing the
// written text again must give the same text.
TEST_P(ParseTextTest, GivesExpectedText) {
  const TextCase& c = GetParam();
  const Message message = Message::parse(c.input);
  // The id is read before comparing so NEWID can be replaced by whatever identifier this parse
  // made; a fixed id could never match a random one.
  const std::string id = message.header().id();
  // Only cases whose expected text holds NEWID demand a generated id. In the other cases the id
  // comes from the input, such as MSG001 or ID1.
  if (c.expected.find("NEWID") != std::string::npos) {
    EXPECT_TRUE(is_uuid_v4(id)) << id;
  }
  const std::string text = message.to_hl7_string();
  EXPECT_EQ(text, with_id(c.expected, id));
  // Parsing the written text again changes nothing, however often it is stored and re-read.
  EXPECT_EQ(Message::parse(text).to_hl7_string(), text);
}

// Full header with control id MSG001 at field 10 and one PID segment. It is already in written
// form, so parsing it must give it back unchanged.
const std::string kAdt =
    "MSH|^~\\&|S|SF|R|RF|||ADT^A01^ADT_A01|MSG001|P|2.5\rPID|1||123^^^HOSP^MR||DOE^JOHN";

// A bare MSH is padded to the usual encoding characters plus empty fields up to position 10, where
// a new id goes. The 8 separators after the encoding characters put NEWID at field 10. An empty
// field 10 is filled and the P after it is kept. Segments split only on \r: a \n after \r stays at
// the front of the next name, and lone \n never splits. Empty segments are dropped, but a segment
// of spaces is kept. White space is trimmed at both ends, ASCII and Unicode alike, but a
// zero-width space is kept.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParseTextTest,
    testing::Values(
        TextCase{"Ordinary", kAdt, kAdt}, TextCase{"NameOnly", "MSH", "MSH|^~\\&||||||||NEWID"},
        TextCase{"NameAndSeparator", "MSH|", "MSH|^~\\&||||||||NEWID"},
        TextCase{"BareEncoding", "MSH|^~\\&", "MSH|^~\\&||||||||NEWID"},
        TextCase{"ShortHeaderEmptySegmentTrailingCr", "MSH|^~\\&|SEND|SFAC\r\rPID|1\r",
                 "MSH|^~\\&|SEND|SFAC||||||NEWID\rPID|1"},
        TextCase{"EmptyControlIdReplaced", "MSH|^~\\&|A||||||||P", "MSH|^~\\&|A|||||||NEWID|P"},
        TextCase{"CrLfKeepsLineFeedInName", "MSH|^~\\&|A\r\nPID|1",
                 "MSH|^~\\&|A|||||||NEWID\r\nPID|1"},
        TextCase{"LineFeedsAloneAreOneSegment", "MSH|^~\\&|A|||||||ID1\nMSH|^~\\&|B\nPID|1",
                 "MSH|^~\\&|A|||||||ID1\nMSH|^~\\&|B\nPID|1"},
        TextCase{"MshInsideOtherSegmentKept", "MSH|^~\\&|A|||||||ID1\rZZZ|MSH|||X",
                 "MSH|^~\\&|A|||||||ID1\rZZZ|MSH|||X"},
        TextCase{"DeclaredEncodingKept", "MSH|^~\\&#|A|B|C|D|||ADT^A01|ID1",
                 "MSH|^~\\&#|A|B|C|D|||ADT^A01|ID1"},
        TextCase{"EmptyEncodingFilled", "MSH||A|B", "MSH|^~\\&|A|B||||||NEWID"},
        TextCase{"TrailingSeparatorsKept", "MSH|^~\\&|A|||||||ID1\rPID|1||",
                 "MSH|^~\\&|A|||||||ID1\rPID|1||"},
        TextCase{"NameOnlySegmentAndSpaces", "MSH|^~\\&|A|||||||ID1\rZZZ\r   \rPID|1",
                 "MSH|^~\\&|A|||||||ID1\rZZZ\r   \rPID|1"},
        TextCase{"EscapesUntouched", "MSH|^~\\&|A|||||||ID1\rNTE|1||a\\F\\b\\S\\c",
                 "MSH|^~\\&|A|||||||ID1\rNTE|1||a\\F\\b\\S\\c"},
        TextCase{"AsciiSpaceAroundTrimmed", " \t\n\v\f\rMSH|^~\\&|A|||||||ID1\rPID|1\r\n \t",
                 "MSH|^~\\&|A|||||||ID1\rPID|1"},
        TextCase{"UnicodeSpaceAroundTrimmed",
                 "\u3000\u00a0\u0085\u1680MSH|^~\\&|A|||||||ID1\u2000\u200a\u2028\u2029\u202f"
                 "\u205f",
                 "MSH|^~\\&|A|||||||ID1"},
        TextCase{"OtherUnicodeKept", "MSH|^~\\&|Ä|||||||ID1\rNTE|1||Grüße 東京\u200b",
                 "MSH|^~\\&|Ä|||||||ID1\rNTE|1||Grüße 東京\u200b"}),
    [](const testing::TestParamInfo<TextCase>& info) { return info.param.name; });

// The error text is compared whole against what(), so a message that merely contains it fails.
struct ErrorCase {
  const char* name;
  std::string input;
  const char* error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseErrorTest : public testing::TestWithParam<ErrorCase> {};

// Passes only if parse throws Error with exactly this text. A normal return reaches FAIL, and an
// exception of another type escapes the catch and fails the test through gtest.
TEST_P(ParseErrorTest, FailsWithText) {
  const ErrorCase& c = GetParam();
  try {
    Message::parse(c.input);
    FAIL() << "parsed";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), c.error);
  }
}

// Unicode spaces count as white space, but a byte order mark or zero-width space before MSH is not
// trimmed, so the header check fails. The name must be exactly upper-case MSH followed by |. A
// second MSH anywhere later is refused with the add_segment error, even when bare.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParseErrorTest,
    testing::Values(
        ErrorCase{"Empty", "", "Empty message"},
        ErrorCase{"WhiteSpaceOnly", " \r\n\t\u00a0\u3000\u2029", "Empty message"},
        ErrorCase{"OtherSegmentFirst", "PID|1\rMSH|^~\\&|A", "Message must start with MSH segment"},
        ErrorCase{"ByteOrderMark", "\xEF\xBB\xBFMSH|^~\\&|A",
                  "Message must start with MSH segment"},
        ErrorCase{"ZeroWidthSpaceIsNoWhiteSpace", "\u200bMSH|^~\\&|A",
                  "Message must start with MSH segment"},
        ErrorCase{"LongerName", "MSHX|^~\\&|A", "Message must start with MSH segment"},
        ErrorCase{"OtherFieldSeparator", "MSH#^~\\&#A", "Message must start with MSH segment"},
        ErrorCase{"LowerCase", "msh|^~\\&|A", "Message must start with MSH segment"},
        ErrorCase{"TooShort", "MS", "Message must start with MSH segment"},
        ErrorCase{"SecondHeader", "MSH|^~\\&|A\rPID|1\rMSH|^~\\&|B",
                  "Cannot add MSH segment (use header)"},
        ErrorCase{"SecondHeaderNameOnly", "MSH|^~\\&|A\rMSH",
                  "Cannot add MSH segment (use header)"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// Text made mostly of separators is refused before it is split: parsed, it would take tens of
// times its size in memory. A message just inside the bound still parses.
TEST(MessageTest, SeparatorFloodIsRefused) {
  // The ZZZ segment alone has 1,000,001 fields, so together with the header the count passes the
  // bound named in the expected error.
  std::string flood = "MSH|^~\\&|A\rZZZ" + std::string(1'000'000, '|');
  try {
    Message::parse(flood);
    FAIL() << "parsed";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Message has more than 1000000 fields and segments");
  }
  // 999,000 separators make one nameless segment of 999,001 fields, which stays under the bound
  // even with the header's fields. segments() still holds it as the one segment after the header.
  std::string large = "MSH|^~\\&|A\r" + std::string(999'000, '|');
  EXPECT_EQ(Message::parse(large).segments().size(), 1u);
}

// kAdt puts S and SF at 3 and 4, ADT^A01^ADT_A01 at 9, MSG001 at 10 and 2.5 at 12. message_type
// and trigger_event are the first two components of field 9. Field 1 reads back as the field
// separator itself and field 2 as the encoding characters.
TEST(HeaderTest, AccessorsReadTheirFields) {
  const Message message = Message::parse(kAdt);
  const Header& header = message.header();
  EXPECT_EQ(header.sending_application(), "S");
  EXPECT_EQ(header.sending_facility(), "SF");
  EXPECT_EQ(header.message_type(), "ADT");
  EXPECT_EQ(header.trigger_event(), "A01");
  EXPECT_EQ(header.id(), "MSG001");
  EXPECT_EQ(header.field(0).text(), "MSH");
  EXPECT_EQ(header.field(1).text(), "|");
  EXPECT_EQ(header.field(2).text(), "^~\\&");
  EXPECT_EQ(header.field(12).text(), "2.5");
  // The header is kept apart from segments(), which here holds only PID.
  ASSERT_EQ(message.segments().size(), 1u);
  EXPECT_EQ(message.segments()[0].name(), "PID");
}

TEST(HeaderTest, AccessorsOfMissingPartsAreEmpty) {
  const Message bare = Message::parse("MSH");
  // A bare MSH is padded to 11 fields, positions 0 to 10, so the generated control id has a place.
  EXPECT_EQ(bare.header().size(), 11u);
  EXPECT_EQ(bare.header().sending_application(), "");
  EXPECT_EQ(bare.header().sending_facility(), "");
  EXPECT_EQ(bare.header().message_type(), "");
  EXPECT_EQ(bare.header().trigger_event(), "");
  // Field 40 lies past the end and reads as empty. The size check after it shows such reads do not
  // grow the header.
  EXPECT_EQ(bare.header().field(40).text(), "");
  // Reading adds nothing.
  EXPECT_EQ(bare.header().size(), 11u);

  // Only component separators split message_type; the & inside the first component stays part of
  // it.
  const Message sub = Message::parse("MSH|^~\\&|A||||||ADT&X^A01|ID1");
  EXPECT_EQ(sub.header().message_type(), "ADT&X");
  // A field starting with the repetition separator has an empty first repetition, and both
  // accessors read only from that one. ORU and R01 in the second repetition are never seen.
  const Message repeated = Message::parse("MSH|^~\\&|A||||||~ORU^R01|ID1");
  EXPECT_EQ(repeated.header().message_type(), "");
  EXPECT_EQ(repeated.header().trigger_event(), "");
}

// MSH-1 is the field separator itself, so the sending application stays at index 3 whatever MSH-2
// holds.
TEST(HeaderTest, FieldsAfterEncodingKeepTheirIndex) {
  // A declared MSH-2 other than the usual one, or an empty one, moves nothing.
  for (const char* text :
       {"MSH|^~\\&#|APP|FAC|R|RF|||ADT^A01|ID1", "MSH||APP|FAC|R|RF|||ADT^A01|ID1"}) {
    const Header header = Message::parse(text).header();
    EXPECT_EQ(header.sending_application(), "APP") << text;
    EXPECT_EQ(header.sending_facility(), "FAC") << text;
    EXPECT_EQ(header.message_type(), "ADT") << text;
    EXPECT_EQ(header.id(), "ID1") << text;
  }
  // A non-standard encoding value is kept as written, while an empty one (next line) is filled
  // with the usual four characters.
  EXPECT_EQ(Message::parse("MSH|^~\\&#|A").header().field(2).text(), "^~\\&#");
  EXPECT_EQ(Message::parse("MSH||A").header().field(2).text(), "^~\\&");
}

// MSH-2 holds the separator characters themselves, so it must not be split on them. It reads as
// one repetition, one component and one subcomponent holding all four.
TEST(HeaderTest, EncodingCharactersAreOneValue) {
  const Header header = Message::parse("MSH|^~\\&|A").header();
  const Field& encoding = header.field(2);
  EXPECT_EQ(encoding.size(), 1u);
  EXPECT_EQ(encoding.repetition(0).size(), 1u);
  EXPECT_EQ(encoding.repetition(0).component(0).subcomponent(0), "^~\\&");
}

// A single-index set_value replaces only the first component of the first repetition:
// APP^1.2.3^ISO becomes NEW^1.2.3^ISO. An index past the end pads with empty fields, so 14 on a
// header ending at 12 adds an empty 13 before EXTRA.
TEST(HeaderTest, OverridesKeepOtherParts) {
  Message message =
      Message::parse("MSH|^~\\&|APP^1.2.3^ISO|FAC|R|RF|20240101||ADT^A01|OLD|P|2.5\rPID|1");
  Header& header = message.header();
  header.set_value("NEW", 3);
  header.set_value("NFAC", 4);
  header.set_value("20250203090507", 7);
  // Setting the control id directly changes what id() reads, and no new identifier is generated.
  header.set_value("NEWID", 10);
  header.set_value("T", 11);
  header.set_value("EXTRA", 14);
  EXPECT_EQ(message.to_hl7_string(),
            "MSH|^~\\&|NEW^1.2.3^ISO|NFAC|R|RF|20250203090507||ADT^A01|NEWID|T|2.5||EXTRA\rPID|1");
  EXPECT_EQ(message.header().id(), "NEWID");
}

// Positions left unset are passed as std::nullopt. The cases show set positions counting from 1,
// with 0 treated like 1.
struct SetCase {
  const char* name;
  std::string field;
  std::optional<std::size_t> repetition, component, subcomponent;
  std::string expected;
};

void PrintTo(const SetCase& c, std::ostream* os) {
  *os << c.name;
}

class FieldSetValueTest : public testing::TestWithParam<SetCase> {};

TEST_P(FieldSetValueTest, GivesExpectedText) {
  const SetCase& c = GetParam();
  Field field(c.field);
  // Only the positions the case sets are passed; set_value pads every missing level up to them.
  field.set_value("X", c.repetition, c.component, c.subcomponent);
  EXPECT_EQ(field.text(), c.expected);
  // Without separators in the value, the text says all there is.
  EXPECT_EQ(field.to_string(), Field(c.expected).to_string());
}

// PaddedNested puts X at repetition 2, component 3, subcomponent 2. The second repetition C^D&E
// gains an empty third component whose empty first subcomponent comes before X, giving C^D&E^&X.
// EmptyField builds every level from nothing: ~ for the empty first repetition, ^ for the empty
// first component, & for the empty first subcomponent.
INSTANTIATE_TEST_SUITE_P(
    Positions, FieldSetValueTest,
    testing::Values(SetCase{"NoPositions", "APP^1.2.3^ISO", {}, {}, {}, "X^1.2.3^ISO"},
                    SetCase{"Repetition3", "A", 3, {}, {}, "A~~X"},
                    SetCase{"Component3", "A", {}, 3, {}, "A^^X"},
                    SetCase{"Subcomponent3", "A", {}, {}, 3, "A&&X"},
                    SetCase{"RepetitionZeroIsFirst", "A~B", 0, {}, {}, "X~B"},
                    SetCase{"ExistingNested", "A^B~C^D&E", 2, 2, 2, "A^B~C^D&X"},
                    SetCase{"PaddedNested", "A^B~C^D&E", 2, 3, 2, "A^B~C^D&E^&X"},
                    SetCase{"PaddedInMiddle", "A^B~C", 1, 4, {}, "A^B^^X~C"},
                    SetCase{"EmptyField", "", 2, 2, 2, "~^&X"},
                    SetCase{"ReplacesLongerValue", "LONGVALUE&Z^B", 1, 1, 1, "X&Z^B"}),
    [](const testing::TestParamInfo<SetCase>& info) { return info.param.name; });

// A~B^C&D&~ has three repetitions: A, B^C&D& and an empty one. The second has two components, and
// its second component splits into C, D and an empty trailing subcomponent. An empty field still
// has one repetition holding one component holding one subcomponent.
TEST(FieldTest, SplitsOnEachSeparator) {
  const Field field("A~B^C&D&~");
  ASSERT_EQ(field.size(), 3u);
  const std::vector<FieldRepeat> repetitions = field.repetitions();
  ASSERT_EQ(repetitions.size(), 3u);
  EXPECT_EQ(repetitions[0].text(), "A");
  EXPECT_EQ(repetitions[1].size(), 2u);
  EXPECT_EQ(repetitions[1].component(1).subcomponents(), (std::vector<Subcomponent>{"C", "D", ""}));
  EXPECT_EQ(repetitions[2].size(), 1u);
  EXPECT_EQ(repetitions[2].component(0).size(), 1u);

  const Field empty("");
  EXPECT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty.repetition(0).size(), 1u);
  EXPECT_EQ(empty.repetition(0).component(0).size(), 1u);
}

// Reads past the end return empty objects of size 0 and empty text rather than throwing, and they
// never change the field. empty_field differs from the other two: it has one repetition, matching
// Field("").
TEST(FieldTest, ReadingBeyondTheEndGivesEmptyValues) {
  const Field field("A^B");
  EXPECT_EQ(field.repetition(1).size(), 0u);
  EXPECT_EQ(field.repetition(1).text(), "");
  EXPECT_EQ(field.repetition(0).component(2).size(), 0u);
  EXPECT_EQ(field.repetition(0).component(0).subcomponent(5), "");
  EXPECT_EQ(field.text(), "A^B");
  EXPECT_EQ(empty_field().size(), 1u);
  EXPECT_EQ(empty_field().text(), "");
  EXPECT_EQ(empty_field_repeat().size(), 0u);
  EXPECT_EQ(empty_component().size(), 0u);
}

// A value holding separators is stored as one subcomponent. Its text is written out raw, but the
// structure still sees one repetition with two components.
TEST(FieldTest, ValueHoldingSeparatorsStaysOneValue) {
  Field field("A^B");
  field.set_value("X^Y~Z", 1, 2);
  EXPECT_EQ(field.text(), "A^X^Y~Z");
  ASSERT_EQ(field.size(), 1u);
  ASSERT_EQ(field.repetition(0).size(), 2u);
  EXPECT_EQ(field.repetition(0).component(1).subcomponent(0), "X^Y~Z");

  // Later changes find the real separators, not the ones inside the value.
  field.set_value("W", 1, 3);
  field.set_value("V", 2);
  EXPECT_EQ(field.text(), "A^X^Y~Z^W~V");
  ASSERT_EQ(field.size(), 2u);
  EXPECT_EQ(field.repetition(0).size(), 3u);
  EXPECT_EQ(field.repetition(0).component(1).text(), "X^Y~Z");
  EXPECT_EQ(field.repetition(0).component(2).text(), "W");
  EXPECT_EQ(field.repetition(1).text(), "V");
  // Subcomponent 2 of component 1 joins A with &. Component 1 in zero-based reading still holds
  // X^Y~Z as its single subcomponent, even though the text now reads A&Q^X^Y~Z.
  field.set_value("Q", 1, 1, 2);
  EXPECT_EQ(field.text(), "A&Q^X^Y~Z^W~V");
  EXPECT_EQ(field.repetition(0).component(1).subcomponent(0), "X^Y~Z");

  // A copy is a value of its own.
  Field copy = field;
  // Replacing the embedded value in the copy also drops its hidden separators. The copy's text
  // gets shorter but keeps three components, and the original is left as it was.
  copy.set_value("R", 1, 2);
  EXPECT_EQ(copy.text(), "A&Q^R^W~V");
  EXPECT_EQ(field.text(), "A&Q^X^Y~Z^W~V");
  EXPECT_EQ(copy.repetition(0).size(), 3u);
}

// A value holding ^ set into field 9 replaces only its first component. message_type then returns
// the whole stored ORU^R01, while trigger_event still reads A01 from the next real component.
TEST(FieldTest, HeaderValueHoldingComponentSeparator) {
  Message message = Message::parse(kAdt);
  message.header().set_value("ORU^R01", 9);
  EXPECT_EQ(message.header().message_type(), "ORU^R01");
  EXPECT_EQ(message.header().trigger_event(), "A01");
  EXPECT_EQ(message.header().field(9).text(), "ORU^R01^A01^ADT_A01");
}

// Component::set_value counts subcomponents from 1 and pads the gap with empty ones; 0 also means
// the first, so Y replaces A.
TEST(ComponentTest, SetValuePadsSubcomponents) {
  Component component("A");
  component.set_value("X", 3);
  EXPECT_EQ(component.text(), "A&&X");
  EXPECT_EQ(component.subcomponents(), (std::vector<Subcomponent>{"A", "", "X"}));
  component.set_value("Y", 0);
  EXPECT_EQ(component.text(), "Y&&X");

  Component none = empty_component();
  // Changing this copy leaves later empty_component() calls at size 0.
  none.set_value("Z", 2);
  EXPECT_EQ(none.text(), "&Z");
  EXPECT_EQ(empty_component().size(), 0u);

  // FieldRepeat::set_value takes the component, then the subcomponent. Component 3 of A^B is
  // padded in, and an empty first subcomponent comes before X.
  FieldRepeat repeat("A^B");
  repeat.set_value("X", 3, 2);
  EXPECT_EQ(repeat.text(), "A^B^&X");
}

// The name counts as field 0, so PID|1|| has four fields, and to_string keeps the two empty
// trailing ones. Setting field 7 on a three-field segment pads fields 3 to 6 as empty. Reading
// field 9 returns empty without growing the segment.
TEST(SegmentTest, SplitsAndSets) {
  Segment segment("PID|1||");
  EXPECT_EQ(segment.size(), 4u);
  EXPECT_EQ(segment.to_string(), "PID|1||");
  EXPECT_EQ(segment.name(), "PID");

  Segment short_segment("ZZZ|A|B");
  short_segment.set_value("X", 7);
  EXPECT_EQ(short_segment.size(), 8u);
  EXPECT_EQ(short_segment.to_string(), "ZZZ|A|B|||||X");

  Segment components("ZZZ|APP^1.2.3^ISO");
  components.set_value("NEW", 1);
  EXPECT_EQ(components.to_string(), "ZZZ|NEW^1.2.3^ISO");
  EXPECT_EQ(components.field(9).text(), "");
  EXPECT_EQ(components.size(), 2u);

  // A default segment has an empty name, and a name alone is one field.
  EXPECT_EQ(Segment().name(), "");
  EXPECT_EQ(Segment("ZZZ").size(), 1u);
}

// Only a segment named exactly MSH is refused, and the failed add leaves the segment list
// unchanged. Names that merely contain MSH are added. A default segment is stored and counted but
// leaves no trailing delimiter in the output.
TEST(MessageTest, AddSegmentRefusesHeaderOnly) {
  Message message = Message::parse(kAdt);
  try {
    message.add_segment(Segment("MSH|^~\\&|B"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Cannot add MSH segment (use header)");
  }
  EXPECT_EQ(message.segments().size(), 1u);

  message.add_segment(Segment("MSHA|1"));
  message.add_segment(Segment("ZMSH|MSH"));
  message.add_segment(Segment());
  EXPECT_EQ(message.segments().size(), 4u);
  EXPECT_EQ(message.to_hl7_string(), kAdt + "\rMSHA|1\rZMSH|MSH");
}

// Any join string works, even an empty one. The written text is trimmed of white space at both
// ends, including U+3000, so the last segment's trailing spaces vanish.
TEST(MessageTest, DelimiterAndTrimmedEnds) {
  Message message = Message::parse("MSH|^~\\&|A|||||||ID1\rPID|1");
  EXPECT_EQ(message.to_string_with_delimiter("\n"), "MSH|^~\\&|A|||||||ID1\nPID|1");
  EXPECT_EQ(message.to_string_with_delimiter(""), "MSH|^~\\&|A|||||||ID1PID|1");
  message.add_segment(Segment("NTE|note \u3000\t"));
  EXPECT_EQ(message.to_hl7_string(), "MSH|^~\\&|A|||||||ID1\rPID|1\rNTE|note");
  // A last segment of white space goes with the ends.
  message.add_segment(Segment(" "));
  // The blank segment is still stored; only the written text drops it.
  EXPECT_EQ(message.segments().size(), 3u);
  EXPECT_EQ(message.to_string_with_delimiter("\r\n"), "MSH|^~\\&|A|||||||ID1\r\nPID|1\r\nNTE|note");
}

// Changes to the copy's header and segment list leave the original's text exactly as parsed.
TEST(MessageTest, CopiesShareNothing) {
  const Message original = Message::parse(kAdt);
  Message copy = original;
  copy.header().set_value("OTHER", 3);
  copy.add_segment(Segment("ZZZ|1"));
  EXPECT_EQ(original.to_hl7_string(), kAdt);
  EXPECT_EQ(copy.header().sending_application(), "OTHER");
  EXPECT_EQ(copy.segments().size(), 2u);
}

// Every parse that must supply a control id generates a new one, so two parses of bare MSH differ.
TEST(MessageTest, EachMessageGetsItsOwnControlId) {
  const std::string first = Message::parse("MSH").header().id();
  const std::string second = Message::parse("MSH").header().id();
  EXPECT_TRUE(is_uuid_v4(first));
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace pelorin::parser
