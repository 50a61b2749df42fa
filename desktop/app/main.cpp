#include "app/application.h"
#include "app/inspection.h"

int main(int argc, char** argv) {
  pelorin::desktop::app::configure_inspection(argc, argv);
  return pelorin::desktop::app::run(argc, argv);
}
