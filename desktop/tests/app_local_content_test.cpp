#include <gtest/gtest.h>

#include <QUrl>

#include "app/bridge.h"

namespace pelorin::desktop::app {
namespace {

// Only the built-in interface may call the shell's commands; every look-alike is remote.
TEST(LocalContent, OnlyTheBuiltInInterfaceCounts) {
  const std::pair<const char*, bool> cases[] = {
      {"pelorin://app/", true},
      {"pelorin://app/settings", true},
      {"pelorin://app/index.html?x=1#top", true},
      {"pelorin://APP/", true},  // host names are case-insensitive; QUrl lowers them
      {"pelorin://app:8080/", false},
      {"pelorin://user@app/", false},
      {"pelorin://app.evil.example/", false},
      {"pelorin://other/", false},
      {"http://app/", false},
      {"https://app/", false},
      {"file:///app/", false},
      {"data:text/html,pelorin://app/", false},
      {"about:blank", false},
  };
  for (const auto& [url, local] : cases)
    EXPECT_EQ(is_local_content(QUrl(QString::fromUtf8(url))), local) << url;
}

}  // namespace
}  // namespace pelorin::desktop::app
