/*
 * Helpers for child processes in signal tests: they reset the signal state, read which signals are
 * caught, and report through a descriptor.
 */
#include "support/child_signals.hpp"

#include <signal.h>

#include <fstream>

namespace vorn::testing {

void default_termination_signals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
}

bool catches_signal(int pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // Signal s is bit s - 1 of the hexadecimal mask: SIGTERM, 15, is caught when 4000 is set.
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1u) != 0;
  }
  return false;
}

void say(int fd, const char* text) {
  const ssize_t n = ::write(fd, text, std::char_traits<char>::length(text));
  (void)n;
}

void wait_for_the_end(int fd) {
  for (;;) {
    ::pause();
    say(fd, "survived");
  }
}

}  // namespace vorn::testing
