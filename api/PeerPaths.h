// The paths the agent's requests to its peers go to: upload tasks to the
// upload worker and folder statistics reports to the desktop application's
// worker. Each request is signed over "POST" followed by its path. The
// agent's outbound requests and the peer kit's stand-ins for both peers take
// them from here. Constants only; any thread.
#pragma once

namespace peerpaths {

inline constexpr const char* kUploadPath = "/svc/backup-disk/upload/create";
inline constexpr const char* kReportPath = "/api/pc/mountDiscMessage/backupDisk/dirDataReport";

}  // namespace peerpaths
