#include <unistd.h>

#include "platform/platform.h"
#include "service/service.h"

// Takes no arguments and reads no environment: everything comes over stdin.
int main() {
  quorelwatch::openMissingStandardDescriptors();
  const auto platform = quorelwatch::platform::makeHostPlatform();
  return quorelwatch::serve(*platform, STDIN_FILENO, STDOUT_FILENO);
}
