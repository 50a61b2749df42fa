#pragma once

#include <string>

namespace pelorin::desktop::app {

enum class DialogKind { Info, Warning, Error };

// Native message dialogs, always shown on the GUI thread. Called from a task thread, each
// call blocks that thread until the user answers; the GUI thread itself never waits.
class GuiDialogs {
 public:
  // Yes/No question; true only for Yes.
  static bool ask(const std::string& title, const std::string& text, DialogKind kind);
  // One OK button.
  static void message(const std::string& title, const std::string& text, DialogKind kind);
};

}  // namespace pelorin::desktop::app
