// Test hooks that spoil chosen calls of a routine: a test arms one with the
// number of calls to let pass and the number of calls to spoil after them;
// the routine asks at each call whether this one is to be spoiled.
#pragma once

#include <cstdint>

namespace vorn {

struct CallInjection {
  std::int32_t skip = 0;   // calls still to pass
  std::int32_t times = 0;  // calls to spoil after them; 0 when none is armed

  // True when this call is to be spoiled.
  bool take() {
    if (times <= 0) return false;
    if (skip > 0) {
      --skip;
      return false;
    }
    --times;
    return true;
  }
};

}  // namespace vorn
