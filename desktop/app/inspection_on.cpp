/*
 * The test build of configure_inspection, which opens the DevTools protocol on loopback when
 * PELORIN_TEST_INSPECT_PORT is set.
 */
#include <cstdlib>
#include <string>

#include "app/inspection.h"

namespace pelorin::desktop::app {

// Test programs: PELORIN_TEST_INSPECT_PORT opens the DevTools protocol on 127.0.0.1 only.
void configure_inspection(int& argc, char** argv) {
  strip_inspection_switches(argc, argv);
  const char* port = std::getenv("PELORIN_TEST_INSPECT_PORT");
  if (port == nullptr || *port == '\0' || std::string(port).find_first_not_of("0123456789") != std::string::npos) return;
  const std::string address = "127.0.0.1:" + std::string(port);
  setenv("QTWEBENGINE_REMOTE_DEBUGGING", address.c_str(), 1);
}

}  // namespace pelorin::desktop::app
