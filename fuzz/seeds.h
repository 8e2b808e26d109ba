// The seed corpora of the fuzz harnesses, made from the test fixtures: for
// the fuzz runs (make_seeds) and for the test that runs every harness over
// its seeds.
#pragma once

#include <filesystem>

namespace qel::fuzz {

// Writes the seeds of each harness into out/HARNESS (message_file,
// install_script, library, library_format, key_decoder, fat_image),
// creating the directories. Throws std::runtime_error when a file cannot be
// written.
void WriteSeeds(const std::filesystem::path& out);

}  // namespace qel::fuzz
