// The rules by which each walk of a folder treats what it finds, as plain
// decisions over one entry, so that the walks share one walker (TreeWalker)
// and differ only here:
//
//   walk         system temp dir  temporary entry                      directory
//   FullScan     not entered      not kept, its subtree not walked     kept, walked
//   ChangeWalk   not entered      not kept, its subtree not walked     kept, walked
//   Statistics   not entered      a file not counted; a directory      not counted, walked
//                                 walked (its files are counted)
//
// "Kept" is submitted (FullScan, ChangeWalk) or counted (Statistics: files
// and other non-directories only). Where a walk places file watches, it also
// walks what it does not keep (see BackupDir), so that every directory of a
// tree is watched. Stateless.
#pragma once

#include <string>

namespace walkrules {

enum class Walk { FullScan, ChangeWalk, Statistics };

struct Decision {
  bool keep = false;     // submitted, or counted
  bool descend = false;  // for a directory: walk into it
};

// Whether a walk lists the directory at path at all.
bool entersDirectory(Walk walk, const std::string& path);
// What a walk does with one entry it listed.
Decision decide(Walk walk, const std::string& path, bool isDirectory);

}  // namespace walkrules
