#include "api/CommandBodies.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/StringUtil.h"
#include "fs/FileSystem.h"
#include "fs/PathForm.h"
#include "http/AsioHttpRequestHandler.h"

namespace {

bool parse(const std::string& body, nlohmann::json* document) {
  try {
    *document = nlohmann::json::parse(body);
    return true;
  } catch (const nlohmann::json::exception& e) {  // parse errors and number overflows
    spdlog::error("parse json failed {}, content: {}", e.what(), body);
    return false;
  }
}

// The elements of a JSON value: an array's elements, an object's member
// values, none for null, the value itself otherwise.
std::vector<const nlohmann::json*> elementsOf(const nlohmann::json& value) {
  std::vector<const nlohmann::json*> elements;
  if (value.is_array() || value.is_object()) {
    for (const auto& element : value) elements.push_back(&element);
  } else if (!value.is_null()) {
    elements.push_back(&value);
  }
  return elements;
}

// A JSON number as a signed 64-bit value; none when it is not a number or
// lies outside the range (converting such a double is undefined).
std::optional<std::int64_t> toInt64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const std::uint64_t number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

// A JSON number as an unsigned 64-bit value, negative ones as 0 and those
// past the range as its largest value (converting such a double as it is
// would be undefined).
std::uint64_t clampedUint64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const std::int64_t number = value.get<std::int64_t>();
    return number < 0 ? 0 : static_cast<std::uint64_t>(number);
  }
  const double number = value.get<double>();
  if (!(number > 0.0)) return 0;
  if (number >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(number);
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A string that may reach a system call, a URL or a header: the C string
// those see would end at a NUL byte, so one with a NUL is refused.
bool isUsableString(const nlohmann::json& value) {
  return value.is_string() && value.get_ref<const std::string&>().find('\0') == std::string::npos;
}

// A present value of the wrong type is logged; absent ones are the caller's.
std::optional<std::string> readString(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (value != nullptr && isUsableString(*value)) return value->get<std::string>();
  if (value != nullptr) spdlog::error("invalid param \"{}\".", key);
  return std::nullopt;
}

std::optional<std::int64_t> readInteger(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  const std::optional<std::int64_t> number = toInt64(*value);
  if (!number) spdlog::error("invalid param \"{}\".", key);
  return number;
}

// One folder object of addPath. A member that is missing or has the wrong
// JSON type makes the element invalid.
bool readFolder(const nlohmann::json& element, backupDirInfo_t* info) {
  bool valid = true;
  const nlohmann::json* dirId = member(element, "dirId");
  const std::optional<std::int64_t> id = dirId != nullptr ? toInt64(*dirId) : std::nullopt;
  if (id) {
    info->dirId = *id;
  } else {
    spdlog::error("invalid param \"dirId\".");
    valid = false;
  }
  const nlohmann::json* backupDir = member(element, "backupDir");
  if (backupDir != nullptr && backupDir->is_string()) {
    info->backupDir = folderPathForm(backupDir->get<std::string>());
    // A relative path names nothing the agent could find again: its working
    // directory is nobody's choice.
    if (!isUsableString(*backupDir) || !mf::filesystem::isAbsolutePath(info->backupDir)) {
      spdlog::error("invalid param \"backupDir\".");
      valid = false;
    }
  } else {
    spdlog::error("invalid param \"backupDir\".");
    valid = false;
  }
  const nlohmann::json* cloudDirName = member(element, "cloudDirName");
  if (cloudDirName != nullptr && cloudDirName->is_string()) {
    info->cloudDirName = cloudDirName->get<std::string>();
  } else {
    spdlog::error("invalid param \"cloudDirName\".");
    valid = false;
  }
  // Carried along and read by nobody: any JSON number will do.
  if (const nlohmann::json* lastBackupTime = member(element, "lastBackupTime")) {
    if (lastBackupTime->is_number()) {
      info->lastBackupTime = clampedUint64(*lastBackupTime);
    } else {
      spdlog::error("invalid param \"lastBackupTime\".");
      valid = false;
    }
  }
  return valid;
}

}  // namespace

LoginBody readLoginBody(const std::string& body) {
  LoginBody login;
  nlohmann::json document;
  if (!parse(body, &document)) {
    login.status = BodyStatus::NotJson;
    return login;
  }
  if (!document.is_object()) {
    login.status = BodyStatus::NotAnObject;
    return login;
  }
  login.workerPort = readString(document, "workerPort");
  login.pcHost = readString(document, "pcHost");
  login.platform = readString(document, "platform");
  login.version = readInteger(document, "version");
  login.uid = readInteger(document, "uid");
  if (const nlohmann::json* paths = member(document, "defaultPaths")) {
    for (const nlohmann::json* element : elementsOf(*paths)) {
      if (isUsableString(*element) && mf::filesystem::isAbsolutePath(element->get_ref<const std::string&>())) {
        login.defaultPaths.push_back(folderPathForm(element->get<std::string>()));
      } else {
        spdlog::error("invalid param \"defaultPaths\".");
      }
    }
  }
  return login;
}

AddPathBody readAddPathBody(const std::string& body) {
  AddPathBody request;
  nlohmann::json document;
  if (!parse(body, &document)) {
    request.status = BodyStatus::NotJson;
    return request;
  }
  if (!document.is_object() || !document.contains("backupDirs")) {
    spdlog::error("invalid param \"backupDirs\".");
    request.status = document.is_object() ? BodyStatus::MissingList : BodyStatus::NotAnObject;
    return request;
  }
  for (const nlohmann::json* element : elementsOf(document["backupDirs"])) {
    backupDirInfo_t info;
    if (!readFolder(*element, &info)) {
      request.rejectedPath = info.backupDir;
      break;
    }
    request.folders.push_back(std::move(info));
  }
  return request;
}

bool readGetTarget(const std::string& rawTarget, std::vector<std::string>* parts) {
  parts->clear();
  for (const std::string& piece : StringUtil::split(rawTarget, "?", false)) {
    parts->emplace_back();
    if (!AsioHttpRequestHandler::urlDecode(piece, parts->back())) return false;
  }
  return true;
}

bool readAbsPath(const std::vector<std::string>& parts, std::string* path) {
  if (parts.size() != 2) return false;
  static const std::string key = "absPath=";
  const std::size_t found = parts[1].find(key);
  if (found == std::string::npos) return false;
  std::string value = parts[1].substr(found + key.size());
  if (value.find('\0') != std::string::npos) return false;
  *path = folderPathForm(value);
  return true;
}

std::string folderPathForm(const std::string& path) {
  return mf::filesystem::lexicalPath(mf::filesystem::toNativeSeparators(path));
}
