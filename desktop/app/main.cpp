/*
 * Settles the debugging switches before anything else, then hands control to run.
 */
#include "app/application.h"
#include "app/devtools.h"

int main(int argc, char** argv) {
  pelorin::desktop::app::configure_devtools(argc, argv);
  return pelorin::desktop::app::run(argc, argv);
}
