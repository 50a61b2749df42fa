#pragma once

#include <string>

#include "startup/service_mode.h"

namespace pelorin::desktop {

class Console;
class EventSink;
class Dialogs;
class Clock;
class DaemonControl;
class EngineSlot;

struct StartupServices {
  Console& console;
  EventSink& events;
  Dialogs& dialogs;
  Clock& clock;
  DaemonControl& daemon;
  EngineSlot& slot;
};

// The start-up task: after 200 ms, brings the engine up (Embedded: creates the host from the
// user's folders, starts it and reports "service:ready" only once the engine is ready; External:
// waits for the background service's health), with console lines, "service:" events and, for an
// embedded failure, an error dialog that blocks this task. Stores the slot exactly once, also on
// every failure. In Embedded mode a failure of the engine after it was ready is reported by a
// console line and a late "service:error".
void initialize_service(StartupServices services, ServiceMode mode);

// The dialog texts of a failed embedded creation and start.
std::string initialization_error_message(const std::string& error);
std::string start_error_message(const std::string& error);

}  // namespace pelorin::desktop
