#pragma once

namespace pelorin::desktop::app {

// Called before the web engine starts: switches developer tools on or off for the process.
// Release builds always switch it off, whatever the environment or the command line asks;
// `argv` loses any debugging switch the web engine would otherwise read from it.
void configure_devtools(int& argc, char** argv);

// Drops the web engine's debugging switches from `argv` and from the environment.
void strip_devtools_switches(int& argc, char** argv);

class MainWindow;

// Test programs only: reads driver lines on standard input ("close", "minimize", "state",
// "dialog", "answer Yes|No", "menus", "tray", "activate", "trigger Menu/Item") so a test can see
// and press what a user would. No-op in release programs.
void attach_test_driver(MainWindow& window);

}  // namespace pelorin::desktop::app
