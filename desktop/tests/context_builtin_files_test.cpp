/*
 * Tests the table of files built into the shell and the resolver that maps a page request path to
 * one of them. Keys are exact strings that start with a slash. A request path is percent-decoded
 * and looked up; unknown paths fall back to index.html. Each failed attempt logs a DEBUG "not
 * found, trying" line, which the tests count through LogCapture. File counts and some cases depend
 * on PELORIN_UI_BUILT, since without the interface only index.html is built in.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "context/builtin_files.h"
#include "context/page_request.h"
#include "support/log_capture.h"

namespace pelorin::desktop::context {
namespace {

TEST(BuiltinFiles, KeysAreExactAndEveryStreamDecodes) {
  std::set<std::string> keys;
  for (const BuiltinFile& file : builtin_files()) {
    keys.insert(std::string(file.key));
    EXPECT_TRUE(file.key.starts_with('/')) << file.key;
    EXPECT_TRUE(find_builtin_file(file.key).has_value()) << file.key;
  }
  EXPECT_TRUE(keys.contains("/index.html"));
  // Ten files with the interface built, otherwise only index.html.
  EXPECT_EQ(keys.size(), PELORIN_UI_BUILT ? 10u : 1u);
  EXPECT_FALSE(find_builtin_file("/Index.html"));
  EXPECT_FALSE(find_builtin_file("index.html"));
  EXPECT_FALSE(find_builtin_file(""));
}

TEST(PageRequest, PathsMapToKeysAndContentTypes) {
  struct Case {
    std::string path, key, type;
    int fallbacks;  // DEBUG lines expected
  };
  // fallbacks counts failed lookups before a file is served. "/" and "" go straight to index.html,
  // while an unknown path such as "/settings" logs three lines.
  std::vector<Case> cases{
      {"/", "/index.html", "text/html", 0},
      {"", "/index.html", "text/html", 0},
      {"/settings", "/index.html", "text/html", 3},
      {"/settings/", "/index.html", "text/html", 3},
      {"/Index.html", "/index.html", "text/html", 3},
      {"/assets/missing-00000000.js", "/index.html", "text/html", 3},
  };
  if (PELORIN_UI_BUILT) {
    cases.push_back({"/config.json", "/config.json", "application/json", 0});
    cases.push_back({"/config%2Ejson", "/config.json", "application/json", 0});
    cases.push_back({"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon", 0});
    cases.push_back({"/favicon-32x32.png", "/favicon-32x32.png", "image/png", 0});
    // "/index" logs one fallback before it resolves to "/index.html".
    cases.push_back({"/index", "/index.html", "text/html", 1});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    pelorin::testing::LogCapture log(spdlog::level::debug);
    auto answer = answer_page_request(c.path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->key, c.key);
    EXPECT_EQ(answer->content_type, c.type);
    // The served body must be exactly the built-in bytes for the resolved key.
    EXPECT_EQ(answer->body, *find_builtin_file(c.key));
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.find("not found, trying") != std::string::npos;
                            }),
              c.fallbacks);
  }
}

TEST(PageRequest, RunTimeConfigurationIsTheBrowserDefault) {
  if (!PELORIN_UI_BUILT) GTEST_SKIP() << "built without the web interface";
  auto answer = answer_page_request("/config.json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "{\n  \"pelorin_api_url\": \"\"\n}\n");
}

TEST(PageRequest, PercentDecodingReplacesInvalidUtf8) {
  // Valid escapes decode. Invalid UTF-8 becomes U+FFFD (EF BF BD): one for the truncated "%E2%82"
  // and three for the surrogate. Malformed escapes like "%zz", "%4" or a trailing "%" stay as
  // written.
  const std::pair<std::string, std::string> cases[] = {
      {"/a%20b", "/a b"},
      {"%41%42", "AB"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%E2%82", "\xEF\xBF\xBD"},
      {"%E2%82x", "\xEF\xBF\xBDx"},
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a UTF-16 surrogate is not UTF-8
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"100%", "100%"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode_lossy(in), out) << in;
}

}  // namespace
}  // namespace pelorin::desktop::context
