#include "app/inspection.h"

namespace pelorin::desktop::app {

// The web engine's debugger is unauthenticated: a release program never serves it.
void configure_inspection(int& argc, char** argv) { strip_inspection_switches(argc, argv); }

}  // namespace pelorin::desktop::app
