/*
 * Picks the rule that decides a call and keeps the call counts. decide() tries the call's first
 * path and, if that passes, the second; decidePath() scores the matching rules with fitOn() and
 * keeps the best Fit. Counting is separate: count() records the call as it came, and calls()
 * matches the records against the question when asked.
 */
#include "tests/support/faultfs/FaultRules.h"

#include <tuple>

namespace faultfs {

namespace {

// How closely a rule fits a call on one of its paths; the greater fit wins.
struct Fit {
  size_t pathLength = 0;
  int exact = 0;
  int opFit = 0;

  bool operator<(const Fit& other) const {
    return std::tie(pathLength, exact, opFit) < std::tie(other.pathLength, other.exact, other.opFit);
  }
};

// False when the rule does not match the call on that path.
bool fitOn(const Rule& rule, Op callOp, const std::string& path, Fit* fit) {
  if (path.empty() || !rule.scope.contains(path) || !opCovers(rule.op, callOp)) return false;
  fit->pathLength = rule.scope.path.size();
  fit->exact = rule.scope.tree ? 0 : 1;
  // For a chmod call, a chmod rule scores 2, a setattr rule 1 and a `*` rule 0.
  fit->opFit = rule.op == callOp ? 2 : (rule.op == Op::kAny ? 0 : 1);
  return true;
}

}  // namespace

bool callMatches(Op op, const Scope& scope, const Call& call) {
  if (!opCovers(op, call.op)) return false;
  return scope.contains(call.path) || (!call.otherPath.empty() && scope.contains(call.otherPath));
}

void RuleTable::set(const Rule& rule) {
  for (Rule& existing : rules_) {
    if (existing.op == rule.op && existing.scope == rule.scope) {
      existing = rule;
      return;
    }
  }
  rules_.push_back(rule);
}

Decision RuleTable::decidePath(Op op, const std::string& path) const {
  const Rule* best = nullptr;
  Fit bestFit;
  for (const Rule& rule : rules_) {
    Fit fit;
    // Two matching rules cannot tie: equal lengths on one path mean the same scope path, and equal
    // scores then mean the same operation and tree flag, a pair set() keeps unique. The order of
    // rules_ therefore does not matter.
    if (fitOn(rule, op, path, &fit) && (best == nullptr || bestFit < fit)) {
      best = &rule;
      bestFit = fit;
    }
  }
  Decision decision;
  if (best == nullptr) return decision;
  decision.action = best->action;
  decision.error = best->error;
  decision.entries = best->entries;
  return decision;
}

Decision RuleTable::decide(const Call& call) const {
  const Decision old = decidePath(call.op, call.path);
  if (old.action != Action::kPass || call.otherPath.empty()) return old;
  return decidePath(call.op, call.otherPath);
}

void RuleTable::count(const Call& call) { ++counts_[std::make_tuple(call.op, call.path, call.otherPath)]; }

std::uint64_t RuleTable::calls(Op op, const Scope& scope) const {
  std::uint64_t total = 0;
  for (const auto& [key, seen] : counts_) {
    const Call call{std::get<0>(key), std::get<1>(key), std::get<2>(key)};
    if (callMatches(op, scope, call)) total += seen;
  }
  return total;
}

}  // namespace faultfs
