// Feeds any text to the readers of the login and addPath bodies: they must
// give a result (never throw or crash) and keep their invariants.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "api/CommandBodies.h"
#include "fs/PathForm.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The readers log every rejected value; the fuzzer needs no log.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  const LoginBody login = readLoginBody(body);
  if (login.status != BodyStatus::Ok) {
    if (login.workerPort || login.pcHost || login.platform || login.version || login.uid ||
        !login.defaultPaths.empty()) {
      std::abort();  // nothing is read from a body that is not an object
    }
  }

  // No string that reaches a system call, a URL or a header holds a NUL.
  const auto holdsNul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  for (const auto* value : {&login.workerPort, &login.pcHost, &login.platform}) {
    if (*value && holdsNul(**value)) std::abort();
  }
  // Folder paths are absolute and in their lexical form.
  const auto folderForm = [](const std::string& path) {
    return mf::filesystem::isAbsolutePath(path) && mf::filesystem::lexicalPath(path) == path;
  };
  for (const std::string& path : login.defaultPaths) {
    if (holdsNul(path) || !folderForm(path)) std::abort();
  }

  const AddPathBody add = readAddPathBody(body);
  if (add.status != BodyStatus::Ok && (!add.folders.empty() || add.rejectedPath)) std::abort();
  for (const backupDirInfo_t& folder : add.folders) {
    if (holdsNul(folder.backupDir) || !folderForm(folder.backupDir)) std::abort();
  }
  if (add.rejectedPath && mf::filesystem::lexicalPath(*add.rejectedPath) != *add.rejectedPath) std::abort();
  return 0;
}
