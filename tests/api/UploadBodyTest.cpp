// The hand-written upload body must be byte for byte what the JSON library
// serialises for the same object.
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/UploadBody.h"
#include "base/Utf8.h"

namespace {

// The object as the JSON library writes it, entries in the batch's order.
std::string libraryBody(const backupDirInfo_t& info, const FileBatch& files) {
  // Created as an explicit array because a default json value is null, so an empty batch would
  // otherwise serialise as "tasks":null instead of [].
  nlohmann::json tasks = nlohmann::json::array();
  for (const auto& entry : files) {
    if (utf8::isValid(entry.first)) tasks.push_back({{"absPath", entry.first}, {"conflict", 2}});
  }
  // The library's default object sorts its keys, so they come out as backupDirID, backupDiskPath,
  // cloudDirName, tasks whatever order is written here.
  const nlohmann::json body = {{"backupDirID", info.dirId},
                               {"backupDiskPath", info.backupDir},
                               {"cloudDirName", info.cloudDirName},
                               {"tasks", tasks}};
  // With the replace handler, a bad byte in the two directory strings becomes U+FFFD; the default
  // handler would throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

TEST(UploadBody, SameBytesAsTheJsonLibrary) {
  // Some pieces are broken UTF-8, such as the first two bytes of 文, so joining them also yields
  // invalid sequences across piece boundaries.
  const std::string pieces[] = {"a",    "/",    "\"",   "\\",       "\n",           "\t", "\x01", "\x1f", "\x7f",
                                " ",    "é",    "文档", "\xF0\x9F\x98\x80", "\xff", "\xC0", "\xE6\x96", "%", "'"};
  std::mt19937 random(99);
  auto text = [&](int maxPieces) {
    std::string out;
    // The remainder is below maxPieces, so text(6) joins zero to five pieces.
    const int count = static_cast<int>(random() % maxPieces);
    for (int i = 0; i < count; ++i) out += pieces[random() % std::size(pieces)];
    return out;
  };
  for (int round = 0; round < 500; ++round) {
    backupDirInfo_t info;
    // Shifts the generator's 32-bit range to -2147483648..2147483647, so negative ids are covered
    // too.
    info.dirId = static_cast<std::int64_t>(random()) - (1LL << 31);
    info.backupDir = "/" + text(6);
    info.cloudDirName = text(4);
    FileBatch files;
    const int entries = static_cast<int>(random() % 6);
    for (int i = 0; i < entries; ++i) files[info.backupDir + "/" + text(8)] = random();
    EXPECT_EQ(uploadTaskBody(info, files), libraryBody(info, files)) << "round " << round;
  }
  backupDirInfo_t info;
  EXPECT_EQ(uploadTaskBody(info, {}), R"({"backupDirID":0,"backupDiskPath":"","cloudDirName":"","tasks":[]})");
}
