#pragma once

#include <mutex>

namespace pelorin::desktop {

class Dialogs;
class DaemonControl;
class EventSink;

struct MenuActionServices {
  Dialogs& dialogs;
  DaemonControl& daemon;
  EventSink& events;
  // One background-service operation at a time, whoever starts it (menus or commands).
  std::mutex& service_operations;
};

// The four background-service actions of the menus, each run on a task of its own: the
// confirmation (none for start), the operation, then "Success" or "Error" with the texts the
// user sees. Answering anything but Yes ends the action.
void install_service_from_menu(const MenuActionServices& s);
void uninstall_service_from_menu(const MenuActionServices& s);
void start_service_from_menu(const MenuActionServices& s);
void stop_service_from_menu(const MenuActionServices& s);

}  // namespace pelorin::desktop
