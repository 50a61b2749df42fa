#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace pelorin::testing {

// Empty when a listener could bind `port` on every address now. Otherwise what holds it, for a
// test that needs that fixed port: "port 7888 is taken by pelorin (pid 4242): stop it and run
// the test again", or without the process when it cannot be found (another user's, say).
std::string port_taken_text(std::uint16_t port);

// The texts of every port of `ports` that is taken, one per line; empty when all are free.
std::string taken_ports_text(std::initializer_list<std::uint16_t> ports);

}  // namespace pelorin::testing
