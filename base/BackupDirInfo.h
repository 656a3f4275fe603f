// backupDirInfo_t: one registered backup folder, a plain value record copied
// into every object and thread that needs it.
#pragma once

#include <cstdint>
#include <string>

struct backupDirInfo_t {
  std::int64_t dirId = 0;            // the folder's id at the cloud service
  std::string backupDir;             // absolute local path as registered; the folder's identity
  std::string cloudDirName;          // name of the target folder at the cloud service
  std::uint64_t lastBackupTime = 0;  // as sent by the desktop application; carried along
};
