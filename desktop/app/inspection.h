#pragma once

namespace pelorin::desktop::app {

// Called before the web engine starts: switches developer inspection on or off for the process.
// Release builds always switch it off, whatever the environment or the command line asks;
// `argv` loses any debugging switch the web engine would otherwise read from it.
void configure_inspection(int& argc, char** argv);

// Drops the web engine's debugging switches from `argv` and from the environment.
void strip_inspection_switches(int& argc, char** argv);

}  // namespace pelorin::desktop::app
