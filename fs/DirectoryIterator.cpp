/*
 * Reads one directory entry ahead: construction opens the stream and reads the first entry, each
 * ++ reads the next, and valid_ tells the loop whether an entry was found. begin() hands the loop
 * a copy that shares the stream but has its own entry_ and valid_, so advancing one copy takes
 * entries away from the others.
 */
#include "fs/DirectoryIterator.h"

#include <cerrno>
#include <cstring>

#include <spdlog/spdlog.h>

#include "base/ErrnoText.h"
#include "fs/DirHandle.h"

namespace mf {

DirectoryIterator::DirectoryIterator(const std::string& path) : path_(path), valid_(true) { init(); }

void DirectoryIterator::init() {
  const std::string target = path_.empty() ? std::string(".") : path_;
  // A shared_ptr given a deleter calls it even for a null pointer, so DirCloser's null test
  // matters after a failed opendir.
  dir_ = std::shared_ptr<DIR>(opendir(target.c_str()), filesystem::DirCloser());
  if (dir_) {
    entry_ = readdir(dir_.get());
    valid_ = entry_ != nullptr;
  } else {
    spdlog::error("DirectoryIterator init failed, error: {}", errnoText(errno));
    valid_ = false;
  }
}

DirectoryIterator& DirectoryIterator::operator++() {
  if (dir_) increment();
  return *this;
}

void DirectoryIterator::increment() {
  entry_ = readdir(dir_.get());
  // readdir returns null at the end and on an error alike, so either one ends the loop.
  valid_ = entry_ != nullptr;
}

bool DirectoryIterator::operator!=(const DirectoryIterator& /*other*/) const { return valid_; }

std::string DirectoryIterator::name() const {
  if (!dir_ || entry_ == nullptr) return std::string();
  return std::string(entry_->d_name);
}

std::string DirectoryIterator::path() const {
  if (!dir_ || entry_ == nullptr) return std::string();
  // An iterator over the current directory names its entries relative to it.
  return (path_.empty() ? std::string(".") : path_) + "/" + entry_->d_name;
}

DirectoryIterator begin(const DirectoryIterator& iterator) { return iterator; }

DirectoryIterator end(const DirectoryIterator& /*iterator*/) { return DirectoryIterator(); }

}  // namespace mf
