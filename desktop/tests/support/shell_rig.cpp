/*
 * Builds a Shell on the rig's fakes and records the manual flag of each update check under
 * checks_mutex_, because the checks report from the shell's tasks. make ends any earlier shell
 * first, so only one shell uses the fakes at a time.
 */
#include "support/shell_rig.h"

#include <future>

namespace pelorin::desktop::testing {

ShellRig::~ShellRig() {
  end();
}

Shell& ShellRig::make() {
  end();
  shell_ = std::make_unique<Shell>(
      ShellServices{console, events, dialogs, clock, daemon, slot, shutdown, [this](bool manual) {
                      // The lock pairs with update_checks, which copies checks_ from the test
                      // thread.
                      std::lock_guard lock(checks_mutex_);
                      checks_.push_back(manual);
                    }});
  return *shell_;
}

void ShellRig::end() {
  shell_.reset();
}

void ShellRig::wait_until_started() {
  slot.wait_stored(std::chrono::minutes(2));
}

std::vector<bool> ShellRig::update_checks() const {
  std::lock_guard lock(checks_mutex_);
  return checks_;
}

CommandResult invoke_and_wait(CommandTable& table, std::string_view name, nlohmann::json args,
                              const Caller& caller) {
  // The shared_ptr keeps the promise alive whether the callback runs before or after invoke
  // returns; get then blocks until set_value.
  auto answer = std::make_shared<std::promise<CommandResult>>();
  auto result = answer->get_future();
  table.invoke(name, std::move(args), caller,
               [answer](CommandResult r) { answer->set_value(std::move(r)); });
  return result.get();
}

}  // namespace pelorin::desktop::testing
