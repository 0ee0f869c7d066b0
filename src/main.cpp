#include <unistd.h>

#include "platform/platform.h"
#include "service/last_words.h"
#include "service/service.h"

// Takes no arguments and reads no environment: everything comes over stdin.
int main() {
  // Nothing but replies goes to stdout: an exception that nothing handles is one line on stderr.
  quorelwatch::endEveryExceptionInOneLine("quorelwatch: not enough memory\n",
                                          "quorelwatch: stopped by an internal error\n");
  quorelwatch::openMissingStandardDescriptors();
  const auto platform = quorelwatch::platform::makeHostPlatform();
  return quorelwatch::serve(*platform, STDIN_FILENO, STDOUT_FILENO);
}
