#include "api/CommandBodies.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "fs/FileSystem.h"

namespace {

bool parse(const std::string& body, nlohmann::json* document) {
  try {
    *document = nlohmann::json::parse(body);
    return true;
  } catch (const nlohmann::json::parse_error& e) {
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

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A present value of the wrong type is logged; absent ones are the caller's.
std::optional<std::string> readString(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (value != nullptr && value->is_string()) return value->get<std::string>();
  if (value != nullptr) spdlog::error("invalid param \"{}\".", key);
  return std::nullopt;
}

std::optional<std::int64_t> readInteger(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (value != nullptr && value->is_number()) return value->get<std::int64_t>();
  if (value != nullptr) spdlog::error("invalid param \"{}\".", key);
  return std::nullopt;
}

// One folder object of addPath. A member that is missing or has the wrong
// JSON type makes the element invalid.
bool readFolder(const nlohmann::json& element, backupDirInfo_t* info) {
  bool valid = true;
  const nlohmann::json* dirId = member(element, "dirId");
  if (dirId != nullptr && dirId->is_number()) {
    info->dirId = dirId->get<std::int64_t>();
  } else {
    spdlog::error("invalid param \"dirId\".");
    valid = false;
  }
  const nlohmann::json* backupDir = member(element, "backupDir");
  if (backupDir != nullptr && backupDir->is_string()) {
    info->backupDir = mf::filesystem::toNativeSeparators(backupDir->get<std::string>());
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
  if (const nlohmann::json* lastBackupTime = member(element, "lastBackupTime")) {
    if (lastBackupTime->is_number()) {
      info->lastBackupTime = lastBackupTime->get<std::uint64_t>();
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
      if (element->is_string()) {
        login.defaultPaths.push_back(element->get<std::string>());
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
