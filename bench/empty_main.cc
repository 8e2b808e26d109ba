// The references for the utility's start-up time: a program that only
// starts and exits, built with the same compiler and flags as the utility;
// with WITH_STANDARD_LIBRARY, one that also loads and starts the C++
// standard library's streams, as every C++ program that uses them does.
#ifdef WITH_STANDARD_LIBRARY
#include <iostream>

int main() {
  std::cout.flush();
  return 0;
}
#else
int main() { return 0; }
#endif
