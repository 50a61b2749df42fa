#include "app/devtools.h"

namespace pelorin::desktop::app {

// The web engine's debugger is unauthenticated: a release program never serves it.
void configure_devtools(int& argc, char** argv) {
  strip_devtools_switches(argc, argv);
}

void attach_test_driver(MainWindow&) {}

}  // namespace pelorin::desktop::app
