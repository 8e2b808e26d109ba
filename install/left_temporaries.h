// The temporaries of the utility's own that a killed run leaves: on a host
// directory, where their names are the utility's alone, one is removed
// before a new one of its kind is made, so that its room counts as free;
// on an image nothing is done (a temporary there never outlives its
// choice, and a file of its DOS name may be the user's).
#pragma once

#include <string_view>

#include "dos/types.h"
#include "shell/core/utility_state.h"

namespace qel {

inline void ForgetLeftTemporary(UtilityState& s, std::string_view temporary) {
  if (!s.dos.FPRIVATE(temporary).Succeeded()) return;
  Integer ignored = 0;
  static_cast<void>(s.dos.FDELETE(temporary, ignored));
}

}  // namespace qel
