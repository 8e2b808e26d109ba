// Where the package put what it ships beside the programs: the demo
// distribution under PREFIX/share/qelutil/demo, PREFIX being the
// directory above the one that holds the running program.
#pragma once

#include <optional>
#include <string>

namespace host {

// The directory of the demo distribution installed with the running
// program (the one that holds its response file demo.rsp), or nullopt
// when there is none (a program run from its build directory, say).
std::optional<std::string> InstalledDemo();

}  // namespace host
