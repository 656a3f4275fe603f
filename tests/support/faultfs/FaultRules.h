// RuleTable: what kelvra_faultfs does with each call, and how many calls it
// has seen, without threads or FUSE (FaultGate is the threaded shell around
// it).
//
// A rule names an operation (or `*`), a scope and an action. Of the rules
// that match a call the one on the longest path wins; on the same path an
// exact rule beats a tree rule; then a rule naming the call's own operation
// beats one naming its wider operation (getattr for a lookup), which beats
// `*`. A call with two paths (rename, link: the old and the new name) is
// decided on each: it fails or hangs when either does (the old name's rule
// first). Setting a rule replaces the one with the same operation
// and scope; `pass` is a rule too, so a path can be let through below a
// failing tree. Without a matching rule a call passes.
//
// Every call is counted once, under its own operation and its paths.
//
// Not thread-safe: FaultGate calls every member under its mutex.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/faultfs/FaultProtocol.h"

namespace faultfs {

enum class Action {
  kPass,
  kFail,       // answer `error`
  kHang,       // wait in the daemon until the rule changes
  kFailAfter,  // readdir: list `entries` entries (after "." and ".."), then answer `error`
};

struct Rule {
  Op op = Op::kAny;
  Scope scope;
  Action action = Action::kPass;
  int error = 0;
  std::uint64_t entries = 0;
};

// One call of the kernel: its operation and the path (below the mount root)
// it concerns; rename and link also carry the new path.
struct Call {
  Op op = Op::kAny;
  std::string path;
  std::string otherPath;
};

struct Decision {
  Action action = Action::kPass;
  int error = 0;
  std::uint64_t entries = 0;

  bool operator==(const Decision& other) const {
    return action == other.action && error == other.error && entries == other.entries;
  }
};

// Whether `op` and `scope` cover the call: the operation, and either path.
bool callMatches(Op op, const Scope& scope, const Call& call);

class RuleTable {
 public:
  void set(const Rule& rule);
  void clearRules() { rules_.clear(); }
  Decision decide(const Call& call) const;

  void count(const Call& call);
  std::uint64_t calls(Op op, const Scope& scope) const;
  void resetCounts() { counts_.clear(); }

 private:
  Decision decidePath(Op op, const std::string& path) const;

  std::vector<Rule> rules_;
  std::map<std::tuple<Op, std::string, std::string>, std::uint64_t> counts_;
};

}  // namespace faultfs
