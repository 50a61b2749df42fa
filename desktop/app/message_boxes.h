#pragma once

#include "seams/dialogs.h"

namespace pelorin::desktop::app {

// The shell's dialogs as QMessageBox, always on the GUI thread. A task thread that asks waits
// for the answer; the GUI thread itself never waits.
class MessageBoxes final : public Dialogs {
 public:
  DialogAnswer show(const DialogRequest& request) override;
};

}  // namespace pelorin::desktop::app
