// The forms of a folder path: the lexical form every folder path takes when
// it enters the agent, and the directory it really names once symbolic links
// are followed.
//
// A folder is known by its lexical form everywhere (its entries are reported
// under it); what it really is decides whether two spellings name the same
// folder and whether it lies in the temporary directory. Stateless free
// functions, callable from any thread.
#pragma once

#include <optional>
#include <string>

namespace mf {
namespace filesystem {

bool isAbsolutePath(const std::string& path);

// The lexical form of an absolute path: no empty, "." or ".." pieces (".."
// above "/" stays at "/") and no trailing "/"; "/" stays "/". Nothing is
// looked up, so "/a/link/.." is "/a" whatever link names. A path that is not
// absolute comes back unchanged.
std::string lexicalPath(const std::string& path);

// The absolute path of the directory or file path names, every symbolic link
// followed (realpath); none when it cannot be resolved (missing, a dangling
// link, no permission on the way, a NUL byte).
std::optional<std::string> resolvedPath(const std::string& path);

// stat succeeds and names a directory: links are followed, so a link to a
// directory is one.
bool namesDirectory(const std::string& path);

// True when the folder at lexical path `path`, which really is `resolved`
// (its resolvedPath, or path itself when it has none), lies in the temporary
// directory by either name: isSystemTemp of either, or `resolved` below the
// temporary directory's own resolved path (a TMPDIR that is itself a link).
bool isSystemTempFolder(const std::string& path, const std::string& resolved);

}  // namespace filesystem
}  // namespace mf
