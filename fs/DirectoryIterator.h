// mf::DirectoryIterator: the entries of one directory, in the order readdir
// returns them ("." and ".." included), for a range-based loop:
//
//   for (const auto& entry : mf::DirectoryIterator(dir)) use(entry.path());
//
// Copies share one directory stream, closed when the last copy goes. An
// iterator and its copies are used by one thread at a time.
#pragma once

#include <dirent.h>

#include <memory>
#include <string>

namespace mf {

class DirectoryIterator {
 public:
  // Opens path ("." when empty) and stands on its first entry; an unopenable
  // directory logs "DirectoryIterator init failed, error: {}" and is invalid.
  explicit DirectoryIterator(const std::string& path);
  // The empty iterator that end() returns.
  DirectoryIterator() = default;

  DirectoryIterator& operator++();
  // REQUIRES: the stream is open.
  void increment();
  // Whether this iterator stands on an entry; other is not examined.
  bool operator!=(const DirectoryIterator& other) const;
  const DirectoryIterator& operator*() const { return *this; }

  std::string name() const;
  // The directory path, "/" and the entry's name, unnormalised.
  std::string path() const;

 private:
  void init();

  std::string path_;
  std::shared_ptr<DIR> dir_;
  struct dirent* entry_ = nullptr;
  bool valid_ = false;
};

DirectoryIterator begin(const DirectoryIterator& iterator);
DirectoryIterator end(const DirectoryIterator& iterator);

}  // namespace mf
