// olx: copies file trees and proves every byte arrived.
#include "app/app_controller.h"
#include "os/interrupt.h"

int main(int argc, char** argv) {
  // An interrupt before anything has run ends the program at once, having
  // written nothing; the controller takes the signals over once it can
  // cancel a run.
  os::InstallInterruptHandler([](int) { os::ExitAtOnce(255); });
  app::OlxApp app;
  return app.Run(argc, argv);
}
