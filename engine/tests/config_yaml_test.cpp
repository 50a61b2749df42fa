/*
 * Checks the config module's YAML reader and writer against exact expectations: from_yaml turns a
 * text into a Config or throws, and to_yaml renders a Config as text. Bad inputs sit in one table,
 * each row pairing a whole document with the full message the reader must throw. That message is a
 * key path such as sinks[1].url, then the complaint, then a 1-based line and column. Reader tests
 * build small documents and compare whole Config values or single fields with literals and
 * defaults. Writer tests check the exact output text and, where they read it back, that parsing it
 * gives the same value.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/error.h"
#include "config/config.h"
#include "config/yaml_form.h"
#include "config_printers.h"
#include "support/error_of.h"

namespace pelorin::config {
namespace {

// Runs from_yaml only for its failure and returns the message text that testing::error_of captures
// from it; any parsed Config is thrown away, so callers pass inputs that must be rejected.
std::string yaml_error(const std::string& text) {
  return testing::error_of([&] { from_yaml(text); });
}

constexpr const char* kSink = "sinks:\n- type: webhook\n  url: http://h\n";

// One table row: name labels the row in failure traces, yaml is the complete document handed to
// the reader, and message is the whole text the reader must throw, position included.
struct ErrorCase {
  const char* name;
  std::string yaml;
  std::string message;
};

const ErrorCase kErrorCases[] = {
    // Documents.
    ErrorCase{"Empty", "", "EOF while parsing a value at line 1 column 1"},
    ErrorCase{"OnlyComments", "# nothing here\n# at all\n",
              "EOF while parsing a value at line 3 column 1"},
    ErrorCase{"TwoDocuments", "tcp:\nsinks: []\n---\ntcp:\nsinks: []\n",
              "deserializing from YAML containing more than one document is not supported "
              "at line 3 column 1"},
    ErrorCase{"Malformed", "tcp: {port: [1\n",
              "flow sequence without a closing bracket at line 2 column 1"},
    ErrorCase{"UnknownAnchor", "tcp: *nowhere\nsinks: []\n", "unknown anchor at line 1 column 6"},
    // Characters YAML does not allow anywhere in a stream.
    ErrorCase{"ControlCharacter", std::string("tcp:\n  host: a\x01") + "b\nsinks: []\n",
              "control characters are not allowed at line 2 column 10"},
    ErrorCase{"NulAfterBlockIndicator",
              std::string("tcp:\nsinks:\nmsh_overrides:\n x: |") + std::string(1, '\0') + "\x01e\n",
              "control characters are not allowed at line 4 column 6"},
    ErrorCase{"C1Control", "tcp:\n  host: \xc3\xa9\xc2\x9b\nsinks: []\n",
              "control characters are not allowed at line 2 column 10"},
    ErrorCase{"NonCharacter", "tcp: \xef\xbf\xbf\nsinks: []\n",
              "control characters are not allowed at line 1 column 6"},
    // Scalars libfyaml misreads are refused, not kept garbled.
    ErrorCase{"MisreadBlockScalar", "tcp:\n host: >-\n s\n  \n :st\nsinks: []\n",
              "scalar cannot be read exactly; write the value another way at line 3 column 1"},
    ErrorCase{"MisreadDoubleQuoted", "tcp:\nsinks: [{type: webhook,url: \"\\\\\\\n \\u30e9\"}]",
              "scalar cannot be read exactly; write the value another way at line 2 column 30"},
    ErrorCase{"TopLevelSequence", "- tcp\n",
              "invalid type: sequence, expected struct Config at line 1 column 1"},
    ErrorCase{"TopLevelText", "hello\n",
              "invalid type: string \"hello\", expected struct Config at line 1 column 1"},
    ErrorCase{"TopLevelNull", "~\n",
              "invalid type: unit value, expected struct Config at line 1 column 1"},
    // Required sections.
    ErrorCase{"NoTcp", "sinks: []\n", "missing field `tcp` at line 1 column 1"},
    ErrorCase{"NoTcpNorSinks", "watcher:\n  enabled: false\n",
              "missing field `tcp` at line 1 column 1"},
    ErrorCase{"NoSinks", "# config\ntcp:\n", "missing field `sinks` at line 2 column 1"},
    ErrorCase{"TcpNull", "tcp: ~\nsinks: []\n",
              "tcp: invalid type: unit value, expected struct TcpConfig at line 1 column 6"},
    ErrorCase{"TcpNullWord", "tcp: NULL\nsinks: []\n",
              "tcp: invalid type: unit value, expected struct TcpConfig at line 1 column 6"},
    ErrorCase{"TcpSequence", "tcp: [8000]\nsinks: []\n",
              "tcp: invalid type: sequence, expected struct TcpConfig at line 1 column 6"},
    ErrorCase{"WorkersText", "tcp:\nsinks: []\nworkers: many\n",
              "workers: invalid type: string \"many\", expected struct WorkerConfig at line 3 "
              "column 10"},
    ErrorCase{"ApiInteger", "tcp:\nsinks: []\napi: 1\n",
              "api: invalid type: integer `1`, expected struct ApiConfig at line 3 column 6"},
    ErrorCase{"RedbBoolean", "tcp:\nsinks: []\nredb: true\n",
              "redb: invalid type: boolean `true`, expected struct RedbConfig at line 3 "
              "column 7"},
    ErrorCase{"WatcherNull", "tcp:\nsinks: []\nwatcher: null\n",
              "watcher: invalid type: unit value, expected struct WatcherConfig at line 3 "
              "column 10"},
    ErrorCase{"MshInteger", "tcp:\nsinks: []\nmsh_overrides: 5\n",
              "msh_overrides: invalid type: integer `5`, expected struct MshOverrides at line "
              "3 column 16"},
    // Keys.
    ErrorCase{"DuplicateKey", "tcp:\n  port: 1\n  port: 2\nsinks: []\n",
              "tcp: duplicate field `port` at line 3 column 3"},
    ErrorCase{"DuplicateSection", "tcp:\nsinks: []\ntcp:\n",
              "duplicate field `tcp` at line 3 column 1"},
    ErrorCase{"SequenceKey", "tcp:\n  ? [a]\n  : 1\nsinks: []\n",
              "tcp: invalid type: sequence, expected field identifier at line 2 column 5"},
    // Integers.
    ErrorCase{"PortTooLarge", "tcp:\n  port: 70000\nsinks: []\n",
              "tcp.port: invalid value: integer `70000`, expected u16 at line 2 column 9"},
    ErrorCase{"PortHexTooLarge", "tcp:\n  port: 0x10000\nsinks: []\n",
              "tcp.port: invalid value: integer `65536`, expected u16 at line 2 column 9"},
    ErrorCase{"PortNegative", "tcp:\n  port: -1\nsinks: []\n",
              "tcp.port: invalid value: integer `-1`, expected u16 at line 2 column 9"},
    ErrorCase{"PortQuoted", "tcp:\n  port: \"7700\"\nsinks: []\n",
              "tcp.port: invalid type: string \"7700\", expected u16 at line 2 column 9"},
    ErrorCase{"PortFloat", "tcp:\n  port: 7700.0\nsinks: []\n",
              "tcp.port: invalid type: floating point `7700.0`, expected u16 at line 2 "
              "column 9"},
    ErrorCase{"PortEmpty", "tcp:\n  port:\nsinks: []\n",
              "tcp.port: invalid type: unit value, expected u16 at line 2 column 7"},
    ErrorCase{"PortTilde", "tcp:\n  port: ~\nsinks: []\n",
              "tcp.port: invalid type: unit value, expected u16 at line 2 column 9"},
    ErrorCase{"ApiPortMap", "tcp:\nsinks: []\napi:\n  port: {a: 1}\n",
              "api.port: invalid type: map, expected u16 at line 4 column 9"},
    ErrorCase{"CountFloat", "tcp:\nsinks: []\nworkers:\n  count: 1e3\n",
              "workers.count: invalid type: floating point `1000.0`, expected usize at line 4 "
              "column 10"},
    ErrorCase{"MaxAttemptsTooLarge", "tcp:\nsinks: []\nworkers:\n  max_attempts: 4294967296\n",
              "workers.max_attempts: invalid value: integer `4294967296`, expected u32 at line "
              "4 column 17"},
    ErrorCase{"CacheSizeBeyond64Bits",
              "tcp:\nsinks: []\nredb:\n  cache_size: 18446744073709551616\n",
              "redb.cache_size: invalid value: integer `18446744073709551616`, expected u64 "
              "at line 4 column 15"},
    // Flags.
    ErrorCase{"EnabledYes", "tcp:\n  enabled: yes\nsinks: []\n",
              "tcp.enabled: invalid type: string \"yes\", expected a boolean at line 2 column "
              "12"},
    ErrorCase{"EnabledQuoted", "tcp:\n  enabled: 'true'\nsinks: []\n",
              "tcp.enabled: invalid type: string \"true\", expected a boolean at line 2 column "
              "12"},
    ErrorCase{"EnabledInteger", "tcp:\nsinks: []\napi:\n  enabled: 1\n",
              "api.enabled: invalid type: integer `1`, expected a boolean at line 4 column 12"},
    ErrorCase{"FlagNull", "tcp:\nsinks: []\nmsh_overrides:\n  regenerate_timestamp: null\n",
              "msh_overrides.regenerate_timestamp: invalid type: unit value, expected a "
              "boolean at line 4 column 25"},
    // Texts and paths.
    ErrorCase{"HostSequence", "tcp:\n  host: [a]\nsinks: []\n",
              "tcp.host: invalid type: sequence, expected a string at line 2 column 9"},
    ErrorCase{"DirectoryMap", "tcp:\nsinks: []\nwatcher:\n  directory: {a: b}\n",
              "watcher.directory: invalid type: map, expected path string at line 4 column 14"},
    ErrorCase{"DataDirSequence", "tcp:\nsinks: []\nredb:\n  data_dir:\n  - a\n",
              "redb.data_dir: invalid type: sequence, expected path string at line 5 column 3"},
    // Sinks.
    ErrorCase{"SinksNull", "tcp:\nsinks: ~\n",
              "sinks: invalid type: unit value, expected a sequence at line 2 column 8"},
    ErrorCase{"SinksMap", "tcp:\nsinks:\n  type: webhook\n",
              "sinks: invalid type: map, expected a sequence at line 3 column 3"},
    ErrorCase{"SinkText", "tcp:\nsinks:\n- webhook\n",
              "sinks[0]: invalid type: string \"webhook\", expected internally tagged enum "
              "SinkConfig at line 3 column 3"},
    ErrorCase{"SinkEmpty", "tcp:\nsinks:\n  -\n",
              "sinks[0]: invalid type: unit value, expected internally tagged enum SinkConfig "
              "at line 3 column 3"},
    ErrorCase{"SinkNull", "tcp:\nsinks: [~]\n",
              "sinks[0]: invalid type: unit value, expected internally tagged enum SinkConfig "
              "at line 2 column 9"},
    ErrorCase{"SinkWithoutType", "tcp:\nsinks:\n- url: http://h\n",
              "sinks[0]: missing field `type` at line 3 column 3"},
    ErrorCase{"SinkTypeCapitalised", "tcp:\nsinks:\n- type: Webhook\n  url: http://h\n",
              "sinks[0].type: unknown variant `Webhook`, expected `webhook` at line 3 column "
              "9"},
    ErrorCase{"SinkTypeNull", "tcp:\nsinks:\n- type: ~\n  url: http://h\n",
              "sinks[0].type: unknown variant `~`, expected `webhook` at line 3 column 9"},
    ErrorCase{"SinkTypeSequence", "tcp:\nsinks:\n- type: [webhook]\n",
              "sinks[0].type: invalid type: sequence, expected variant identifier at line 3 "
              "column 9"},
    ErrorCase{"SinkTypeTwice", "tcp:\nsinks:\n- type: webhook\n  url: http://h\n  type: webhook\n",
              "sinks[0]: duplicate field `type` at line 5 column 3"},
    ErrorCase{"SinkTypeCheckedBeforeOtherKeys", "tcp:\nsinks:\n- url: 5\n  type: kafka\n",
              "sinks[0].type: unknown variant `kafka`, expected `webhook` at line 4 column 9"},
    ErrorCase{"SinkWithoutUrl", "tcp:\nsinks:\n- type: webhook\n  secret: s\n",
              "sinks[0]: missing field `url` at line 3 column 3"},
    ErrorCase{"SinkUrlTwice", "tcp:\nsinks:\n- type: webhook\n  url: http://a\n  url: http://b\n",
              "sinks[0]: duplicate field `url` at line 5 column 3"},
    ErrorCase{"SecondSink",
              "tcp:\nsinks:\n- type: webhook\n  url: http://a\n- type: webhook\n  url: 8080\n",
              "sinks[1].url: invalid type: integer `8080`, expected a string at line 6 column "
              "8"},
    ErrorCase{"SinkUrlNull", "tcp:\nsinks:\n- type: webhook\n  url: null\n",
              "sinks[0].url: invalid type: unit value, expected a string at line 4 column 8"},
    ErrorCase{"SinkUrlEmpty", "tcp:\nsinks:\n- type: webhook\n  url:\n",
              "sinks[0].url: invalid type: unit value, expected a string at line 4 column 6"},
    ErrorCase{"SinkUrlBoolean", "tcp:\nsinks:\n- type: webhook\n  url: true\n",
              "sinks[0].url: invalid type: boolean `true`, expected a string at line 4 column "
              "8"},
    ErrorCase{"SinkSecretPlainNumber",
              "tcp:\nsinks:\n- type: webhook\n  url: http://h\n  secret: 12345\n",
              "sinks[0].secret: invalid type: integer `12345`, expected a string at line 5 "
              "column 11"},
    ErrorCase{"SinkSecretFloat", "tcp:\nsinks:\n- type: webhook\n  url: http://h\n  secret: .5\n",
              "sinks[0].secret: invalid type: floating point `0.5`, expected a string at line "
              "5 column 11"},
    ErrorCase{"SinkTimeoutQuoted",
              "tcp:\nsinks:\n- type: webhook\n  url: http://h\n  timeout: '30'\n",
              "sinks[0].timeout: invalid type: string \"30\", expected u64 at line 5 column 12"},
    ErrorCase{"SinkTimeoutNegative",
              "tcp:\nsinks:\n- type: webhook\n  url: http://h\n  timeout: -5\n",
              "sinks[0].timeout: invalid value: integer `-5`, expected u64 at line 5 column 12"},
    ErrorCase{"SinkTimeoutEmpty", "tcp:\nsinks:\n- type: webhook\n  url: http://h\n  timeout:\n",
              "sinks[0].timeout: invalid type: unit value, expected u64 at line 5 column 10"},
    ErrorCase{"SinkArrayWithoutType", "tcp:\nsinks:\n- []\n",
              "sinks[0]: missing field `type` at line 3 column 3"},
    ErrorCase{"SinkArrayWithoutUrl", "tcp:\nsinks:\n- [webhook]\n",
              "sinks[0]: invalid length 0, expected struct variant SinkConfig::Webhook with 3 "
              "elements at line 3 column 3"},
    ErrorCase{"SinkArrayTooLong", "tcp:\nsinks:\n- [webhook, 'http://h', null, 30, extra]\n",
              "sinks[0]: invalid length 4, expected fewer elements in array at line 3 column "
              "3"},
};

// All rows run in one test. SCOPED_TRACE tags any mismatch with the row's name, and EXPECT_EQ
// rather than ASSERT_EQ lets the remaining rows still run after one fails.
TEST(YamlReaderErrorTest, ReportsPathMessageAndPosition) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(yaml_error(c.yaml), c.message);
  }
}

// Parses a text that must be valid; if from_yaml throws, gtest reports the exception as a failure
// of the calling test.
Config read(const std::string& text) {
  return from_yaml(text);
}

// A file giving only an empty tcp section and one sink must equal a default-built Config plus that
// sink, so a change to any default in Config shows up here. The sink's secret defaults to none and
// its timeout to 30.
TEST(YamlReaderTest, MinimalFileTakesEveryDefault) {
  Config config = read("tcp:\nsinks:\n- type: webhook\n  url: https://h.example/in\n");
  Config expected;
  expected.sinks.push_back(SinkConfig::Webhook{"https://h.example/in", std::nullopt, 30});
  EXPECT_EQ(config, expected);
}

// Sets every key of every section, mixing a block-style and a flow-style sink. True and FALSE
// check the capitalised and all-upper boolean spellings. "WARD 7" with its inner space stays one
// text, and ::1 is read as a host text.
TEST(YamlReaderTest, ReadsEveryKey) {
  Config config = read(R"(tcp:
  port: 2575
  enabled: false
  host: 10.1.2.3
watcher:
  directory: /var/inbox
  enabled: true
msh_overrides:
  sending_application: PELORIN
  sending_facility: LAB
  receiving_application: EHR
  receiving_facility: WARD 7
  processing_id: T
  regenerate_timestamp: true
  regenerate_control_id: True
sinks:
  - type: webhook
    url: https://a.example/hook
    secret: "s3cret"
    timeout: 5
  - {type: webhook, url: 'http://b.example'}
workers:
  count: 3
  max_attempts: 0
api:
  port: 0
  host: ::1
  enabled: FALSE
redb:
  data_dir: /var/lib/pelorin
  cache_size: 1024
)");
  EXPECT_EQ(config.tcp, (TcpConfig{2575, false, "10.1.2.3"}));
  EXPECT_EQ(config.watcher, (WatcherConfig{"/var/inbox", true}));
  EXPECT_EQ(config.msh_overrides,
            (MshOverrides{"PELORIN", "LAB", "EHR", "WARD 7", "T", true, true}));
  // ASSERT rather than EXPECT, so the test stops before indexing sinks[1] when fewer than two
  // sinks were read.
  ASSERT_EQ(config.sinks.size(), 2u);
  EXPECT_EQ(config.sinks[0], (SinkConfig::Webhook{"https://a.example/hook", "s3cret", 5}));
  // The flow-mapping sink names neither secret nor timeout, so it gets none and 30, as in the
  // minimal file.
  EXPECT_EQ(config.sinks[1], (SinkConfig::Webhook{"http://b.example", std::nullopt, 30}));
  // Zero is taken as written for max_attempts here and for the api port on the next line.
  EXPECT_EQ(config.workers, (WorkerConfig{3, 0}));
  EXPECT_EQ(config.api, (ApiConfig{0, "::1", false}));
  EXPECT_EQ(config.redb, (RedbConfig{"/var/lib/pelorin", 1024}));
}

// Port spellings are read as integers in several bases: 0x1F is 31, 0o17 is 15 and 0b101 is 5. A
// leading plus sign is allowed, 0012 is decimal 12 rather than octal, and -0 is 0. 65535 is the
// largest u16; one above it fails in the error table.
TEST(YamlReaderTest, IntegersFollowTheCoreSchema) {
  struct Case {
    const char* port;
    std::uint16_t value;
  };
  for (const Case& c : {Case{"0x1F", 31}, Case{"0o17", 15}, Case{"0b101", 5}, Case{"+12", 12},
                        Case{"0012", 12}, Case{"-0", 0}, Case{"65535", 65535}}) {
    // Each spelling is placed in an otherwise valid document, and streaming c.port labels which
    // spelling failed.
    EXPECT_EQ(read("tcp:\n  port: " + std::string(c.port) + "\nsinks: []\n").tcp.port, c.value)
        << c.port;
  }
}

// Only true and false count as booleans, in lower, capitalised or all-upper case. Words such as
// yes, on and y, and a mixed case such as tRUE, are refused with an "expected a boolean" message
// rather than read as true.
TEST(YamlReaderTest, FlagsTakeOnlyCoreSchemaBooleans) {
  for (const char* yes : {"true", "True", "TRUE"}) {
    // The document ends right after the flag with no final line break, so a last line without one
    // must still parse.
    EXPECT_TRUE(read(std::string("tcp:\nsinks: []\napi:\n  enabled: ") + yes).api.enabled);
  }
  for (const char* no : {"false", "False", "FALSE"}) {
    EXPECT_FALSE(read(std::string("tcp:\nsinks: []\napi:\n  enabled: ") + no).api.enabled);
  }
  for (const char* word : {"yes", "on", "y", "tRUE"}) {
    // Only the message fragment is checked, since the quoted word and its column differ for each
    // case.
    EXPECT_NE(yaml_error(std::string("tcp:\n  enabled: ") + word + "\nsinks: []\n")
                  .find("expected a boolean"),
              std::string::npos)
        << word;
  }
}

// Text fields take the scalar's own characters, unlike number and flag fields. Plain 1234, true, ~
// and null stay as those characters, an empty value gives an empty text, and 1.50 keeps its
// trailing zero. Quotes are removed and escapes decoded, and the !!str tag keeps 0x10 as text.
TEST(YamlReaderTest, SectionTextsTakeAnyScalarsText) {
  struct Case {
    const char* value;
    const char* host;
  };
  for (const Case& c :
       {Case{"1234", "1234"}, Case{"true", "true"}, Case{"~", "~"}, Case{"null", "null"},
        Case{"", ""}, Case{"1.50", "1.50"}, Case{"'quoted'", "quoted"}, Case{"\"a\\tb\"", "a\tb"},
        Case{"!!str 0x10", "0x10"}}) {
    EXPECT_EQ(read(std::string("tcp:\n  host: ") + c.value + "\nsinks: []\n").tcp.host, c.host)
        << c.value;
  }
}

// libfyaml formats runs of '' escapes wrongly (and leaks doing so), so the reader folds
// single-quoted scalars that hold one itself; other texts are checked against libfyaml's
// iterator, which must agree on non-ASCII text and escapes.
TEST(YamlReaderTest, QuotedScalarsReadExactly) {
  struct Case {
    const char* value;
    const char* host;
  };
  for (const Case& c :
       {Case{"'it''s'", "it's"}, Case{"''''", "'"}, Case{"'x''''''''y'", "x''''y"},
        Case{"'http:''''''''//h:cr3t'", "http:''''//h:cr3t"},
        Case{"'a''b''c''d''e''f''g'", "a'b'c'd'e'f'g"},
        Case{"'it''s  \n    folded\n\n  \r\n     here '", "it's folded\n\nhere "},
        Case{"'no escape  \n    folds'", "no escape folds"},
        Case{"\"|\xe6\x83\xa9\"", "|\xe6\x83\xa9"}, Case{"'H\xc3\xb4pital'", "H\xc3\xb4pital"},
        Case{"\"\\u60e9 \\U0001F600\"", "\xe6\x83\xa9 \xf0\x9f\x98\x80"}}) {
    EXPECT_EQ(read(std::string("tcp:\n  host: ") + c.value + "\nsinks: []\n").tcp.host, c.host)
        << c.value;
  }
}

// A file saved with CR LF line ends reads as the same file with line feeds: also quoted
// scalars that end in line breaks, which libfyaml reads (and leaks) wrongly when fed CR LF.
TEST(YamlReaderTest, CarriageReturnsReadAsLineBreaks) {
  // with_crs and with_lfs hold the same value text written with CR LF and with LF breaks; host is
  // what both must read as.
  struct Case {
    std::string with_crs;
    std::string with_lfs;
    std::string host;
  };
  // Twenty-four CR LF pairs. In a quoted scalar the first break after a is dropped because empty
  // lines follow it, and each of the remaining 23 breaks becomes one newline, which is why host
  // holds 23.
  const std::string crlf_breaks = [] {
    std::string breaks;
    for (int i = 0; i < 24; ++i) breaks += "\r\n";
    return breaks;
  }();
  const std::vector<Case> cases = {
      {"'a" + crlf_breaks + "   '", "'a" + std::string(24, '\n') + "   '",
       "a" + std::string(23, '\n')},
      {"\"a" + crlf_breaks + "   \"", "\"a" + std::string(24, '\n') + "   \"",
       "a" + std::string(23, '\n')},
      {"'a\r\n\r\n   b'", "'a\n\n   b'", "a\nb"},
      {"'a\r\r\n   b'", "'a\n\n   b'", "a\nb"},  // a lone CR, then CR LF: two breaks
      {"plain\r\n   folded", "plain\n   folded", "plain folded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.with_lfs);
    // Every line end in the document is CR LF, not only those inside the value, so breaks after
    // keys are covered too.
    auto in_crlf = read("tcp:\r\n  host: " + c.with_crs + "\r\nsinks: []\r\n");
    EXPECT_EQ(in_crlf.tcp.host, c.host);
    // Comparing whole Configs checks that nothing else in the file reads differently when saved
    // with CR LF.
    EXPECT_EQ(in_crlf, read("tcp:\n  host: " + c.with_lfs + "\nsinks: []\n"));
  }
  // Positions still count lines as the file shows them.
  EXPECT_EQ(yaml_error("tcp:\r\n  port: x\r\nsinks: []\r\n"),
            yaml_error("tcp:\n  port: x\nsinks: []\n"));
}

// Optional fields read every null spelling (empty, ~, null, Null and NULL) as none. This holds for
// a field inside a section and for the optional msh_overrides section as a whole.
TEST(YamlReaderTest, OptionalValuesTakeNullSpellingsAsNone) {
  for (const char* none : {"", "~", "null", "Null", "NULL"}) {
    Config config = read(std::string("tcp:\nsinks: []\nwatcher:\n  directory: ") + none +
                         "\nmsh_overrides:\n  sending_facility: " + none +
                         "\nredb:\n  data_dir: " + none + "\n");
    EXPECT_EQ(config.watcher.directory, std::nullopt) << none;
    EXPECT_EQ(config.redb.data_dir, std::nullopt) << none;
    // ASSERT before dereferencing: naming any key under msh_overrides makes the section present,
    // even when that key's own value is none.
    ASSERT_TRUE(config.msh_overrides.has_value());
    EXPECT_EQ(config.msh_overrides->sending_facility, std::nullopt) << none;
    // Here the section value itself is a null spelling, so the optional section is absent rather
    // than filled with defaults. With the empty spelling the document ends in "msh_overrides: "
    // with no line break.
    EXPECT_EQ(read(std::string("tcp:\nsinks: []\nmsh_overrides: ") + none).msh_overrides,
              std::nullopt);
  }
  // Quoted, they are texts.
  Config quoted = read("tcp:\nsinks: []\nwatcher:\n  directory: ''\nredb:\n  data_dir: '~'\n");
  EXPECT_EQ(quoted.watcher.directory, std::filesystem::path(""));
  EXPECT_EQ(quoted.redb.data_dir, std::filesystem::path("~"));
}

// A non-optional section with an empty value takes its defaults, and empty sinks becomes an empty
// list. msh_overrides: {} differs from an empty value: it makes the optional section present with
// default members, hence emplace on expected.
TEST(YamlReaderTest, EmptySectionsTakeTheirDefaults) {
  Config config = read("tcp:\nwatcher:\nsinks:\nworkers:\napi:\nredb:\nmsh_overrides: {}\n");
  Config expected;
  expected.msh_overrides.emplace();
  EXPECT_EQ(config, expected);
}

TEST(YamlReaderTest, SinkValuesAreTakenByTheirLook) {
  Config config = read(
      "tcp:\nsinks:\n- type: 'webhook'\n  url: \"12\"\n  secret: '12345'\n- type: webhook\n"
      "  url: http://h\n  secret: ~\n- [webhook, 'http://a', s, 7]\n- [webhook, 'http://b']\n");
  ASSERT_EQ(config.sinks.size(), 4u);
  EXPECT_EQ(config.sinks[0], (SinkConfig::Webhook{"12", "12345", 30}));
  EXPECT_EQ(config.sinks[1], (SinkConfig::Webhook{"http://h", std::nullopt, 30}));
  EXPECT_EQ(config.sinks[2], (SinkConfig::Webhook{"http://a", "s", 7}));
  EXPECT_EQ(config.sinks[3], (SinkConfig::Webhook{"http://b", std::nullopt, 30}));
}

// Unknown keys are skipped along with their whole value, however nested: at top level, inside a
// section and inside a sink. Key matching is case-sensitive, so Port with a non-number is ignored
// while port sets 1.
TEST(YamlReaderTest, UnknownKeysAreSkippedAtEveryLevel) {
  Config config = read(R"(version: 2
extra: [1, {deep: [[[{}]]]}]
tcp:
  port: 1
  Port: not-a-number
  comment: {a: [b]}
sinks:
  - type: webhook
    url: http://h
    retries: many
    headers: {X-A: b}
workers:
  threads: x
)");
  EXPECT_EQ(config.tcp.port, 1);
  EXPECT_EQ(config.sinks[0], (SinkConfig::Webhook{"http://h", std::nullopt, 30}));
}

TEST(YamlReaderTest, UnknownKeysMayRepeat) {
  // A repeated unknown key is not a duplicate error, unlike the DuplicateKey row where the known
  // key port repeats.
  EXPECT_NO_THROW(read("tcp:\n  note: a\n  note: b\nsinks: []\n"));
}

// An anchor may sit under an unknown key (defaults) and still be referenced. api reads the mapping
// anchored at tcp, so it takes port 9000, and one anchored sink is listed twice.
TEST(YamlReaderTest, AnchorsAndAliasesAreFollowed) {
  Config config = read(R"(defaults: &hook
  type: webhook
  url: http://shared
  timeout: 9
tcp: &listen
  port: 9000
api: *listen
sinks:
  - *hook
  - *hook
)");
  EXPECT_EQ(config.api.port, 9000);
  ASSERT_EQ(config.sinks.size(), 2u);
  // Timeout 9 comes from the anchored mapping, and the secret stays none because the anchor does
  // not name one.
  EXPECT_EQ(config.sinks[1], (SinkConfig::Webhook{"http://shared", std::nullopt, 9}));
}

TEST(YamlReaderTest, AnAliasCannotReachIntoItsOwnAnchor) {
  // Within the node that carries it, the anchor is not yet defined, so a reference to itself is an
  // unknown anchor at the alias position rather than a cycle.
  EXPECT_EQ(yaml_error("tcp: &a\n  port: *a\nsinks: []\n"), "unknown anchor at line 2 column 9");
}

TEST(YamlReaderTest, ExplicitDocumentMarkersAreOne) {
  // A %YAML directive with --- and ... markers still makes one document. 7700 is the default port,
  // which shows that an empty tcp: took its defaults.
  EXPECT_EQ(read("%YAML 1.2\n---\ntcp:\nsinks: []\n...\n").tcp.port, 7700);
}

TEST(YamlReaderTest, DeepNestingIsNeitherFollowedNorFatal) {
  // 20000 opening and 20000 closing brackets. Under the unknown key extra the value is skipped
  // without failing. Under port the error names only the outermost sequence, at its first bracket.
  std::string deep = std::string(20000, '[') + std::string(20000, ']');
  EXPECT_EQ(read("tcp:\nsinks: []\nextra: " + deep + "\n").tcp.port, 7700);
  EXPECT_EQ(yaml_error("tcp:\n  port: " + deep + "\nsinks: []\n"),
            "tcp.port: invalid type: sequence, expected u16 at line 2 column 9");
}

TEST(YamlReaderTest, InvalidUtf8IsRefused) {
  // For a stream that is not valid UTF-8, the message carries neither a key path nor a line and
  // column.
  EXPECT_EQ(yaml_error("tcp:\n  host: \xff\nsinks: []\n"), "stream did not contain valid UTF-8");
}

// The writer emits every key, including defaults, and writes none values as null. Sections come in
// the order tcp, watcher, msh_overrides, sinks, workers, api, redb, and sink entries sit at the
// same indent as the sinks key. Unset values show their defaults, such as port 7700, api port 7888
// and max_attempts 10.
TEST(YamlWriterTest, WritesEveryKeyInLayoutOrder) {
  Config config;
  config.watcher = {"/var/inbox", true};
  // Positional members follow MshOverrides member order, which matches the order of the written
  // keys.
  config.msh_overrides =
      MshOverrides{"PELORIN", std::nullopt, "EHR", std::nullopt, "P", true, false};
  config.sinks.push_back(SinkConfig::Webhook{"https://a.example/hook", "s3cret", 5});
  config.sinks.push_back(SinkConfig::Webhook{"http://b.example", std::nullopt, 30});
  config.workers.count = 4;
  EXPECT_EQ(to_yaml(config), R"(tcp:
  port: 7700
  enabled: true
  host: 0.0.0.0
watcher:
  directory: /var/inbox
  enabled: true
msh_overrides:
  sending_application: PELORIN
  sending_facility: null
  receiving_application: EHR
  receiving_facility: null
  processing_id: P
  regenerate_timestamp: true
  regenerate_control_id: false
sinks:
- type: webhook
  url: https://a.example/hook
  secret: s3cret
  timeout: 5
- type: webhook
  url: http://b.example
  secret: null
  timeout: 30
workers:
  count: 4
  max_attempts: 10
api:
  port: 7888
  host: 127.0.0.1
  enabled: true
redb:
  data_dir: null
  cache_size: 268435456
)");
}

// With no sinks and no msh_overrides, the writer prints msh_overrides: null followed by sinks: [].
// Reading that text back must give an equal Config, so both spellings round-trip.
TEST(YamlWriterTest, WritesNoneAndEmptyListsAsNull) {
  Config config;
  config.workers.count = 1;
  std::string yaml = to_yaml(config);
  EXPECT_NE(yaml.find("\nmsh_overrides: null\nsinks: []\nworkers:\n"), std::string::npos) << yaml;
  EXPECT_EQ(from_yaml(yaml), config);
}

TEST(YamlWriterTest, ChoosesAScalarStyleThatReadsBack) {
  struct Case {
    std::string text;
    std::string written;  // what follows "host: "
  };
  // Plain style is kept when the text reads back unchanged. Single quotes are used when a plain
  // scalar would read as something else: empty, boolean, number, null forms, yes, colon-space,
  // leading # or "- ", space-# or a trailing colon. Texts holding line feeds use a literal block
  // indented four spaces, with chomping from the trailing breaks: none gives |-, one gives |, more
  // gives |+. Double quotes with escapes cover other control characters, leading or trailing
  // spaces, a leading break and the line separator.
  for (const Case& c : std::initializer_list<Case>{
           {"example.org", "example.org"},
           {"http://h:80/a#b", "http://h:80/a#b"},
           {"", "''"},
           {"true", "'true'"},
           {"12", "'12'"},
           {"1.5", "'1.5'"},
           {"~", "'~'"},
           {"null", "'null'"},
           {"yes", "'yes'"},
           {"a: b", "'a: b'"},
           {"#x", "'#x'"},
           {"it's", "it's"},
           {"'q'", "'''q'''"},
           {"a #b", "'a #b'"},
           {"key:", "'key:'"},
           {"- item", "'- item'"},
           {"a\nb", "|-\n    a\n    b"},
           {"a\nb\n", "|\n    a\n    b"},
           {"a\n\n", "|+\n    a\n"},
           {"a\rb", "\"a\\rb\""},
           {" lead", "\" lead\""},
           {"trail ", "\"trail \""},
           {"tab\there", "\"tab\\there\""},
           {"bell\x07", "\"bell\\a\""},
           {"\nstarts with a break", "\"\\nstarts with a break\""},
           {"caf\xc3\xa9", "caf\xc3\xa9"},
           {"line\xe2\x80\xa8sep", "\"line\\Lsep\""},
       }) {
    Config config;
    config.tcp.host = c.text;
    std::string yaml = to_yaml(config);
    std::string expected = "  host: " + c.written + "\n";
    // Both checks matter: the find fixes the exact style chosen, and the read-back proves that
    // style parses to the original text.
    EXPECT_NE(yaml.find(expected), std::string::npos) << "text: " << c.text << "\n" << yaml;
    EXPECT_EQ(from_yaml(yaml).tcp.host, c.text);
  }
}

// A data_dir whose bytes are not valid UTF-8 makes to_yaml throw Error with exactly this message.
// FAIL() fails the test if the call returns instead of throwing.
TEST(YamlWriterTest, RefusesPathsThatAreNotUtf8) {
  Config config;
  config.redb.data_dir = std::filesystem::path("/data/\xff");
  try {
    to_yaml(config);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
  }
}

}  // namespace
}  // namespace pelorin::config
