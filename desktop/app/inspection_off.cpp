#include "app/inspection.h"

namespace pelorin::desktop::app {

// The web engine's debugger is unauthenticated: a release program never serves it.
void configure_inspection(int& argc, char** argv) { strip_inspection_switches(argc, argv); }

void attach_test_driver(MainWindow&) {}

}  // namespace pelorin::desktop::app
