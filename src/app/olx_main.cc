// olx: copies file trees and proves every byte arrived.
#include "app/app_controller.h"

int main(int argc, char** argv) {
  app::OlxApp app;
  return app.Run(argc, argv);
}
