#pragma once

#include <string>

namespace pelorin::desktop {

enum class DialogKind { Info, Warning, Error };
enum class DialogButtons { Ok, YesNo };
// What the user did; a dialog closed without a button counts as Closed (never as Yes).
enum class DialogAnswer { Ok, Yes, No, Closed };

struct DialogRequest {
  std::string title;
  std::string message;  // plain text, never markup
  DialogKind kind = DialogKind::Info;
  DialogButtons buttons = DialogButtons::Ok;
};

// Native message dialogs. show() is called from a shell task (never from the GUI thread) and
// blocks that task until the user answers; the implementation shows the dialog on the GUI
// thread. Several dialogs may be open at once. Never throws: a dialog that cannot be shown
// answers Closed.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual DialogAnswer show(const DialogRequest& request) = 0;

  // One OK button; waits until closed.
  void message(std::string title, std::string text, DialogKind kind) {
    show({std::move(title), std::move(text), kind, DialogButtons::Ok});
  }
  // Yes and No; true only for Yes.
  bool confirm(std::string title, std::string text, DialogKind kind) {
    return show({std::move(title), std::move(text), kind, DialogButtons::YesNo}) ==
           DialogAnswer::Yes;
  }
};

}  // namespace pelorin::desktop
