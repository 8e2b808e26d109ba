// Child images: a new qcow2 image whose backing file is another image (raw
// or any container), made by QEMU's qemu-img, so that everything written
// goes to the child and the base is left byte for byte as it was. An
// installation can then be thrown away with its child, or kept.
#pragma once

#include <string>

namespace host {

// Makes child (which must not exist) a qcow2 image over base, whose format
// its content tells (disk::ClassifyMedium). False with problem set (one
// line: what is wrong, or qemu-img's reason) when it cannot; a child
// begun is removed again.
bool MakeChildImage(const std::string& base, const std::string& child, std::string& problem);

}  // namespace host
