// TeleDisk's advanced compression, as TeleDisk itself writes it (LZSS
// with a 4 KiB window and adaptive Huffman coding, Okumura and Yoshizaki's
// LZHUF), for the tests: no Debian tool writes such images, and libdsk
// only reads them. Written apart from the utility's expansion, so that the
// two are checked against each other and against libdsk.
#pragma once

#include <string>

namespace qel::test {

// The TeleDisk image td ("TD" header) with advanced compression ("td").
std::string CompressTeleDisk(const std::string& td);

}  // namespace qel::test
