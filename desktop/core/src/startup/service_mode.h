#pragma once

#include <string_view>

namespace pelorin::desktop {

class DaemonControl;

enum class ServiceMode : unsigned char { Embedded = 0, External = 1 };

// "embedded" or "external", as the page receives it.
std::string_view to_text(ServiceMode mode);

// Decided once at start-up: External when the background service is installed (healthy or
// not), Embedded when it is not or the status cannot be asked. Never throws; logs its choice
// (INFO, app_lib::service_mode). No health probe when nothing is installed.
ServiceMode detect_service_mode(DaemonControl& daemon);

}  // namespace pelorin::desktop
