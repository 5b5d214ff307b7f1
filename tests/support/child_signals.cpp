#include "support/child_signals.hpp"

#include <signal.h>

namespace vorn::testing {

void default_termination_signals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
}

}  // namespace vorn::testing
