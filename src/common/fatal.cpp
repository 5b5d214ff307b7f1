#include "common/fatal.hpp"

#include "common/errors.hpp"
#include "common/record_writer.hpp"

namespace vorn {

void fatal_input(std::string_view text) {
  static const Layout kFatal("(' ','FATAL: ',A)");
  say(Dest::ConsoleThenLog, kFatal, {text});
  throw FatalStop{"FATAL error"};
}

}  // namespace vorn
