/*
 * Tests the acknowledgement built from a received HL7 message. The new MSH swaps sending and
 * receiving application and facility, carries the given time, type ACK alone, a fresh version 4
 * UUID as control identifier and the received processing identifier and version. An MSA segment
 * follows with AA, or AE when error text is given, the received control identifier and that text.
 * ack_text masks the random identifier so that whole texts can be compared.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/time.h"
#include "parser/message.h"

namespace pelorin::parser {
namespace {

// 09:05:07 UTC on 3 February 2025.
const Timestamp kAt = *parse_timestamp("2025-02-03T09:05:07Z");

bool is_uuid_v4(const std::string& text) {
  static const std::regex uuid(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, uuid);
}

// The acknowledgement's text with its own new control identifier written as NEWID.
std::string ack_text(const Message& ack) {
  const std::string id = ack.header().id();
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  std::string text = ack.to_hl7_string();
  // Only the first occurrence is replaced; the identifier appears in MSH field 10.
  text.replace(text.find(id), id.size(), "NEWID");
  return text;
}

TEST(AckMessageTest, SwapsSenderAndReceiver) {
  const Message received =
      Message::parse("MSH|^~\\&|S|SF|R|RF|||ADT^A01^ADT_A01|MSG001|P|2.5\rPID|1");
  const Message ack = AckMessage::from_message(received, std::nullopt, kAt);
  // The type field holds ACK alone, with no trigger event or structure.
  EXPECT_EQ(ack_text(ack), "MSH|^~\\&|R|RF|S|SF|20250203090507||ACK|NEWID|P|2.5\rMSA|AA|MSG001|");
  EXPECT_EQ(ack.header().message_type(), "ACK");
  EXPECT_EQ(ack.header().trigger_event(), "");
  EXPECT_EQ(ack.header().sending_application(), "R");
  ASSERT_EQ(ack.segments().size(), 1u);
  EXPECT_EQ(ack.segments()[0].size(), 4u);
}

TEST(AckMessageTest, ShortHeaderUsesTheParsersControlId) {
  // The header stops after the sending facility, so the receiver fields in the acknowledgement are
  // empty.
  const Message received = Message::parse("MSH|^~\\&|SEND|SFAC");
  const std::string id = received.header().id();
  const Message ack = AckMessage::from_message(received, std::nullopt, kAt);
  // With no control identifier in the text, the MSA echoes whichever identifier the parser
  // assigned to the received message.
  EXPECT_EQ(ack_text(ack), "MSH|^~\\&|||SEND|SFAC|20250203090507||ACK|NEWID||\rMSA|AA|" + id + "|");
  EXPECT_NE(ack.header().id(), id);
}

TEST(AckMessageTest, ErrorTextGivesAe) {
  const Message received = Message::parse("MSH|^~\\&|S|SF|R|RF|||ADT^A01|MSG001|P|2.5");
  const Message ack = AckMessage::from_message(received, "bad", kAt);
  EXPECT_EQ(ack.segments()[0].to_string(), "MSA|AE|MSG001|bad");
  // A "|" in the error text starts a further field, as in any segment text.
  const Message split = AckMessage::from_message(received, "bad|worse", kAt);
  EXPECT_EQ(split.segments()[0].size(), 5u);
  EXPECT_EQ(split.segments()[0].field(4).text(), "worse");
}

TEST(AckMessageTest, CopiesFieldsWhole) {
  const Message received = Message::parse(
      "MSH|^~\\&#|APP^1.2.3^ISO|FAC&X|RAPP~R2|RFAC^^L|||ORU^R01|ID9|P^T|2.5.1^^HL70104\rOBX|1");
  const Message ack = AckMessage::from_message(received, std::nullopt, kAt);
  EXPECT_EQ(ack_text(ack),
            "MSH|^~\\&|RAPP~R2|RFAC^^L|APP^1.2.3^ISO|FAC&X|20250203090507||ACK|NEWID|P^T|"
            "2.5.1^^HL70104\rMSA|AA|ID9|");
}

TEST(AckMessageTest, SameSecondDiffersOnlyInControlId) {
  const Message received = Message::parse("MSH|^~\\&|S|SF|R|RF|||ADT^A01|MSG001|P|2.5");
  const Message first = AckMessage::from_message(received, std::nullopt, kAt);
  const Message second = AckMessage::from_message(received, std::nullopt, kAt);
  EXPECT_NE(first.header().id(), second.header().id());
  EXPECT_EQ(ack_text(first), ack_text(second));
}

TEST(AckMessageTest, DerivedAtTheCurrentTime) {
  const Message received = Message::parse("MSH|^~\\&|S|SF|R|RF|||ADT^A01|MSG001|P|2.5");
  const Timestamp before = now_utc();
  const Message ack = received.derive_ack_message(std::nullopt);
  const Timestamp after = now_utc();
  const std::string stamp = ack.header().field(7).to_string();
  // The clock may pass a second boundary between before and after, so either stamp is accepted.
  EXPECT_TRUE(stamp == hl7_timestamp(before) || stamp == hl7_timestamp(after)) << stamp;
  EXPECT_EQ(ack.segments()[0].to_string(), "MSA|AA|MSG001|");
  EXPECT_EQ(received.derive_ack_message("x").segments()[0].to_string(), "MSA|AE|MSG001|x");
  // The acknowledgement reads back as what it is.
  EXPECT_EQ(Message::parse(ack.to_hl7_string()).to_hl7_string(), ack.to_hl7_string());
}

}  // namespace
}  // namespace pelorin::parser
