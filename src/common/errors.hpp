// Ways a run ends early. Both unwind to main(), which closes every open file
// after its last complete record, writes the text to standard error and sets
// the exit status.
#pragma once

#include <stdexcept>
#include <string>

namespace vorn {

// A fatal stop of the program's own: its message has already gone to the
// console and/or the log; the stop text ("FATAL error", "FATAL ERROR",
// "Abandon") goes to standard error and the process exits with status
// kFatalStopStatus, so that a script running the program sees that its
// results are missing.
struct FatalStop {
  std::string stop_text;
};

// Exit status of a fatal stop (a normal end is 0).
inline constexpr int kFatalStopStatus = 1;

// Exit statuses of input, output and allocation failures.
enum IoStatus : int {
  kEndOfFile = 24,       // the file ended inside a read
  kWriteFailed = 38,     // a record was not written
  kReadFailed = 39,      // a read failed for another reason
  kOutOfMemory = 41,     // insufficient memory for an allocation
  kInvalidValue = 59,    // text that is not a valid free-format value
  kNotConvertible = 64,  // a number not convertible to the item's type
  kOpenFailed = 43,      // a file could not be opened
};

// Input that cannot be read, a file that cannot be opened or written, or an
// allocation that fails: one message on standard error, exit status `status`.
struct IoFailure : std::runtime_error {
  IoFailure(int status_, const std::string& message)
      : std::runtime_error(message), status(status_) {}
  int status;
};

}  // namespace vorn
