// Who besides the administrators may change the service's own files. The service
// runs as LocalSystem from the executable beside its config.json: whoever may replace
// the one or edit the other has the machine, or the site's key. The install reads
// the security descriptors of both files and of their folder before it creates the
// service, and warns about every principal that could change them.
//
// The judgement (a descriptor in, the principals out) is apart from the reading of
// the descriptors, so that it is tested with descriptors made from SDDL strings.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace service {

// A folder may also gain files and subfolders, or lose its children.
enum class ObjectKind { file, folder };

// A SID copied out of the descriptor or token it stood in.
using SidBytes = std::vector<BYTE>;

// The principals to whom an allow entry of the descriptor's DACL gives a right to
// change the object: write data, append, write attributes or extended attributes,
// delete, write DAC or write owner, and on a folder also add a file, add a subfolder
// or delete a child. Generic rights are mapped with the file rights first and
// MAXIMUM_ALLOWED counts as every right. Entries that are inherit-only do not apply
// to the object itself; deny entries are not subtracted (the answer errs on the side
// of telling). A missing or null DACL lets everyone do anything: Everyone is named.
// Not named: SYSTEM, Administrators, TrustedInstaller, CREATOR OWNER and `installer`
// (may be null). Each principal comes once, in the order of its first such entry.
// Fails when the descriptor or its DACL cannot be read.
common::Result<std::vector<SidBytes>> whoCanChange(PSECURITY_DESCRIPTOR sd, ObjectKind kind,
                                                   PSID installer);

// The principal as DOMAIN\name where the system resolves it (the name alone when it
// has no domain, as "Everyone"), else its SID string ("S-1-5-21-…").
std::string principalText(PSID sid);

// One object of the check: its path, its kind and its self-relative descriptor, or
// why that could not be read.
struct CheckedObject {
  std::string path;
  ObjectKind kind;
  std::vector<BYTE> descriptor;
  std::optional<common::Error> readError;
};

// One warning line for each object that principals other than the exempt ones may
// change (naming them all, in order), and one for each whose descriptor could not be
// read or judged; in the order of `objects`.
std::vector<std::string> fileWarnings(const std::vector<CheckedObject>& objects, PSID installer);

// Reads the DACL of the file or folder at `path`, as a self-relative descriptor.
using DescriptorReader = std::function<common::Result<std::vector<BYTE>>(const std::string& path)>;

// The system's reader (GetFileSecurityW). A missing object fails with the system's
// file-not-found code.
common::Result<std::vector<BYTE>> fileDescriptor(const std::string& path);

// The check at install: the descriptors of the executable at `exePath`, of
// config.json beside it when that exists (`read` fails with ERROR_FILE_NOT_FOUND
// when it does not), and of their folder, asked of `read` in that order and judged
// with the user of this process's token exempt.
std::vector<std::string> serviceFileWarnings(std::string_view exePath,
                                             const DescriptorReader& read = fileDescriptor);

}  // namespace service
