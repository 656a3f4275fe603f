// The body of an upload-task request, written straight into one string: the
// bytes the JSON library would serialise for the same object (compact, keys
// in byte order, raw UTF-8), at a fraction of the cost, since every full
// scan writes one such body per 800 entries. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "backup/UploadRecords.h"
#include "base/BackupDirInfo.h"

// Appends `text` as a JSON string: quotes, backslashes and control
// characters escaped as the JSON library escapes them; ill-formed UTF-8
// replaced by U+FFFD.
void appendJsonString(std::string& out, std::string_view text);

// {"backupDirID":..,"backupDiskPath":..,"cloudDirName":..,"tasks":[{"absPath":..,"conflict":2},..]}
// Entries whose path is not valid UTF-8 are left out (one warning each): the
// worker could not open a mangled name.
std::string uploadTaskBody(const backupDirInfo_t& dirInfo, const FileBatch& files);
