// The utility's own files (OwnFile, platform/host.h) on the host's media.
//
// On a host directory an own file has a hidden host name beside the file
// it belongs to, made from that file's host name: ".NAME.EXT.qel-journal",
// ".NAME.EXT.qel-copy", ".NAME.EXT.qel-new" and ".NAME.EXT.qel-aside", with
// its number after them when it has one. A name that begins with "." is no
// DOS name: DOS never sees such a file, and no file of the user's has its
// name, so what lies there is the utility's own.
//
// A file with several names (hard links) has no one name that every name
// leads to: its journal lies beside the name its change went through, and
// the file itself keeps where (an extended attribute, user.qelutil.journal,
// holding the journal's host path), made durable with the file before the
// journal is used, so that a change or a recovery through any of its names
// finds it. A file system without extended attributes keeps the journal
// beside the name used only.
//
// On an image an own file has a DOS name (DosOwnName), which may be a file
// of the user's: the image's medium never creates one over a file of that
// name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/drive_paths.h"

namespace host {

// The hidden host name of an own file beside the host file host_name.
std::string HiddenOwnName(std::string_view host_name, const OwnName& own);
// Whether a host name is one HiddenOwnName gives.
bool IsHiddenOwnName(std::string_view host_name);
// The DOS name of an own file on an image: the name's extension JNL (JN1
// to JN9; JN_ for a file that is itself *.JNL) for a journal, J00 to J99
// for a journal kept aside, QELCOPY.$$$ (QELCOP1.$$$ ...) for a copy and
// QELNEW.$$$ (QELNEW1.$$$ ...) for a new library.
std::string DosOwnName(const OwnName& own);

// The host path of the journal that the file name in the directory dir
// keeps (JournalPointer), or nullopt when it keeps none.
std::optional<std::string> JournalPointer(int dir, const std::string& name);
// Makes the file name in dir keep journal (a host path), durably: false
// when the file system keeps no extended attributes or the file cannot be
// synced.
bool SetJournalPointer(int dir, const std::string& name, const std::string& journal);
// Lets the file forget the journal it keeps, when it is journal.
void ClearJournalPointer(int dir, const std::string& name, const std::string& journal);

}  // namespace host
