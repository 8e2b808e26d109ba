// Writes the seed corpora of the fuzz harnesses from the test fixtures:
//   make_seeds DIR
// fills DIR/HARNESS for every harness (run.sh adds images from mkfs.fat and
// files of the demo distribution).
#include <cstdio>

#include "fuzz/seeds.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  qel::fuzz::WriteSeeds(argv[1]);
  return 0;
}
