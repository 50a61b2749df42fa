// Parse and re-serialise throughput of the HL7 parser, the work every message sees on receipt and
// again on each delivery attempt. Reports bytes of message text per second.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "parser/message.h"

namespace {

using pelorin::parser::Message;

// An admission (ADT^A01) of typical size, about 3 KB: names, addresses, next of kin, visit,
// allergies, diagnoses, insurance and guarantor.
std::string admission_message() {
  // Each entry is one segment without its terminator; literals on adjacent lines join into a
  // single entry, so a segment split over several source lines is still one element of the array.
  const char* segments[] = {
      "MSH|^~\\&|EPICADT|GENHOSP|LABADT|GENHOSP|20250203090507||ADT^A01^ADT_A01|MSG00001234|P|2.5"
      "|||AL|NE|USA|UNICODE UTF-8",
      "EVN|A01|20250203090500|||JSMITH^SMITH^JOHN^A^^DR^MD^^GENHOSP&1.2.840.114350&ISO|"
      "20250203085500",
      "PID|1||4455667788^^^GENHOSP^MR~123-45-6789^^^USSSA^SS||DOE^JANE^MARIE^^MS^^L~DOE^JANIE^^^^^"
      "A|"
      "SMITH^ANNE^^^^^M|19800415081500|F||2106-3^White^HL70005|1200 N ELM STREET^APT 4B^"
      "GREENSBORO^NC^27401-1020^USA^H^^GUILFORD~PO BOX 443^^GREENSBORO^NC^27402^USA^M|GL|"
      "^PRN^PH^^1^336^5551234~^NET^Internet^jane.doe@example.org|^WPN^PH^^1^336^5559876^204|"
      "ENG^English^ISO6392|M^Married^HL70002|CHR^Christian^HL70006|40007788991^^^GENHOSP^AN|"
      "123-45-6789|||N^Not Hispanic or Latino^HL70189||N|0|||||N",
      "PD1|||GENERAL HOSPITAL PRIMARY CARE^^10010|1234567890^WELBY^MARCUS^J^^DR^MD^^NPI&2.16.840.1."
      "113883.4.6&ISO||||||||N",
      "NK1|1|DOE^JOHN^ROBERT^^MR|SPO^Spouse^HL70063|1200 N ELM STREET^APT "
      "4B^GREENSBORO^NC^27401-1020"
      "^USA^H|^PRN^PH^^1^336^5551234|^WPN^PH^^1^336^5554321|EC^Emergency Contact^HL70131||||||||"
      "M|19780912|||||||||||||||||||||||||",
      "NK1|2|DOE^MARGARET^^^MRS|MTH^Mother^HL70063|88 OAK AVENUE^^WINSTON-SALEM^NC^27101^USA^H|"
      "^PRN^PH^^1^336^5558877||N^Next of Kin^HL70131",
      "PV1|1|I|4EAST^412^01^GENHOSP^^^^MEDSURG|E^Emergency^HL70007|||1234567890^WELBY^MARCUS^J^^DR"
      "^MD|2345678901^CASEY^BEN^^^DR^MD|3456789012^KILDARE^JAMES^^^DR^MD|MED||||7^Physician "
      "referral^HL70023|||1234567890^WELBY^MARCUS^J^^DR^MD|IP^Inpatient^HL70004|40007788991^^^"
      "GENHOSP^VN|BC^Blue Cross^HL70064||||||||||||||||||||GENHOSP||A|||20250203083000",
      "PV2|||R10.9^Abdominal pain, unspecified^I10||||||20250206|3|||||||||||||N||||||||||||||N",
      "OBX|1|NM|8302-2^Body height^LN||165|cm^centimeter^UCUM|||||F|||20250203084500",
      "OBX|2|NM|29463-7^Body weight^LN||62.5|kg^kilogram^UCUM|||||F|||20250203084500",
      "OBX|3|NM|8480-6^Systolic blood pressure^LN||128|mm[Hg]^millimeter of mercury^UCUM|90-140||"
      "|N|F|||20250203084600",
      "AL1|1|DA^Drug allergy^HL70127|7980^Penicillin G^RXNORM|SV^Severe^HL70128|Hives~Wheezing|"
      "20100312",
      "AL1|2|FA^Food allergy^HL70127|256349002^Peanut^SCT|MO^Moderate^HL70128|Swelling",
      "DG1|1|I10|R10.9^Abdominal pain, unspecified^I10|Abdominal pain, "
      "unspecified|20250203|A^Admitting"
      "^HL70052",
      "DG1|2|I10|K35.80^Unspecified acute appendicitis^I10|Unspecified acute "
      "appendicitis|20250203|W"
      "^Working^HL70052",
      "PR1|1|ICD10PCS|0DTJ4ZZ^Resection of Appendix, Percutaneous Endoscopic Approach^ICD10PCS|"
      "Laparoscopic appendectomy|20250203140000|A",
      "GT1|1|40007788991|DOE^JANE^MARIE^^MS||1200 N ELM STREET^APT "
      "4B^GREENSBORO^NC^27401-1020^USA^H"
      "|^PRN^PH^^1^336^5551234||19800415|F||SEL^Self^HL70063|123-45-6789",
      "IN1|1|BCBSNC001^Blue Cross Blue Shield PPO^PLANID|60054^^^NAIC^NIIP|BLUE CROSS BLUE SHIELD "
      "OF "
      "NORTH CAROLINA|PO BOX 2291^^DURHAM^NC^27702^USA^B||^WPN^PH^^1^800^5550100|GRP778899|ACME "
      "MANUFACTURING GROUP PLAN|||20240101|20251231|||DOE^JANE^MARIE^^MS|SEL^Self^HL70063|19800415|"
      "1200 N ELM STREET^APT "
      "4B^GREENSBORO^NC^27401-1020^USA^H|Y||1||||||||||||||XYZ123456789|||||||F",
      "IN2|1|123-45-6789|||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||ENG^English",
      "ROL|1|AD|AT^Attending^HL70443|1234567890^WELBY^MARCUS^J^^DR^MD|20250203083000",
      "ZPV|1|Admitted through emergency department; transferred to 4 East after imaging; NPO "
      "since midnight; family at bedside; interpreter not required",
  };
  std::string text;
  // Each segment gets a carriage return, the HL7 segment separator, and the joined text is one
  // message.
  for (std::string_view segment : segments) {
    text += segment;
    text += '\r';
  }
  // Removes the return after the last segment, so the text ends on ZPV as large_result_message
  // does. The array is never empty, so there is always a character to drop.
  text.pop_back();
  return text;
}

// A laboratory result (ORU^R01) of about 200 KB: a panel of many OBX segments, as a large
// chemistry or microbiology report arrives.
std::string large_result_message() {
  // The header segments need no leading separator; every OBX added below starts with its own
  // carriage return, so nothing trails the last segment.
  std::string text =
      "MSH|^~\\&|LABSYS|GENHOSP|EHR|GENHOSP|20250203101500||ORU^R01^ORU_R01|LAB77889900|P|2.5.1"
      "\rPID|1||4455667788^^^GENHOSP^MR||DOE^JANE^MARIE^^MS||19800415|F"
      "\rPV1|1|I|4EAST^412^01^GENHOSP"
      "\rORC|RE|ORD445566^EHR|LAB998877^LABSYS||CM"
      "\rOBR|1|ORD445566^EHR|LAB998877^LABSYS|24323-8^Comprehensive metabolic panel^LN|||"
      "20250203093000|||||||20250203094500||1234567890^WELBY^MARCUS^J^^DR^MD||||||20250203101500"
      "||CH|F";
  // The size is checked before each append, so the text stops just past 200 KiB (204800 bytes).
  // For i = 5 the sub-ID is "2" (5 % 4 + 1) and the value is "75.0" (70 + 5 % 60), so values cycle
  // through 70..129 and every segment has nearly the same length.
  for (int i = 1; text.size() < 200 * 1024; ++i) {
    text += "\rOBX|" + std::to_string(i) +
            "|NM|2345-7^Glucose [Mass/volume] in Serum or Plasma^LN|" + std::to_string(i % 4 + 1) +
            "|" + std::to_string(70 + i % 60) +
            ".0|mg/dL^milligram per deciliter^UCUM|70-99|N|||F|||20250203094500|LAB^Main "
            "Laboratory^L|||20250203100000";
  }
  return text;
}

// Times the whole receive path, parse then serialise. The message_bytes counter lets small and
// large runs be compared by size as well as by throughput.
void parse_and_serialise(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    Message message = Message::parse(text);
    std::string out = message.to_hl7_string();
    // Keeps the compiler from discarding the unused result, and with it the serialisation work.
    benchmark::DoNotOptimize(out);
  }
  // Throughput is counted in input text bytes. For example, 1000 iterations over a 3000-byte
  // message report 3,000,000 bytes. The serialised output may differ in length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["message_bytes"] = static_cast<double>(text.size());
}

void parse_only(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    Message message = Message::parse(text);
    // The message is destroyed at the end of each iteration, inside the timed loop, so freeing its
    // parts is part of the figure.
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void serialise_only(benchmark::State& state, const std::string& text) {
  // Parsing happens once, before timing starts; each iteration then serialises the same const
  // message.
  const Message message = Message::parse(text);
  for (auto _ : state) {
    std::string out = message.to_hl7_string();
    benchmark::DoNotOptimize(out);
  }
  // The input length is used here too, so serialise figures compare directly with parse figures
  // for the same message.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

const std::string& small_text() {
  // The function-local static builds the text on the first call only. That call comes before the
  // benchmark's timing loop, so building is never timed.
  static const std::string text = admission_message();
  return text;
}

const std::string& large_text() {
  static const std::string text = large_result_message();
  return text;
}

void BM_ParseSerialiseSmall(benchmark::State& state) {
  parse_and_serialise(state, small_text());
}
void BM_ParseSerialiseLarge(benchmark::State& state) {
  parse_and_serialise(state, large_text());
}
void BM_ParseSmall(benchmark::State& state) {
  parse_only(state, small_text());
}
void BM_SerialiseSmall(benchmark::State& state) {
  serialise_only(state, small_text());
}
void BM_ParseLarge(benchmark::State& state) {
  parse_only(state, large_text());
}
void BM_SerialiseLarge(benchmark::State& state) {
  serialise_only(state, large_text());
}

// Benchmarks run in registration order.
BENCHMARK(BM_ParseSerialiseSmall);
BENCHMARK(BM_ParseSerialiseLarge);
BENCHMARK(BM_ParseSmall);
BENCHMARK(BM_SerialiseSmall);
BENCHMARK(BM_ParseLarge);
BENCHMARK(BM_SerialiseLarge);

}  // namespace

// Supplies main, which reads Google Benchmark's command-line flags and runs every registered
// benchmark.
BENCHMARK_MAIN();
