// lint::builtins::list_members: the member sets of a package's lists, as the
// membership checks of samples and variable values see them.
//
// Membership is the package's JSON equality (platform/json `equal`): same
// kind and value, arrays item by item, objects key by key, and an integer
// never equal to a float (1 is not a member of a list holding 1.0). Each
// list's set is built once per lint run, on first use, so a check costs one
// hash lookup however long the list is.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_set>

#include "lint/index/index.h"
#include "platform/json/json.h"

namespace vesnar::lint::builtins::list_members {

class ListMemberSets {
 public:
  explicit ListMemberSets(const index::NodeMap<index::nodes::ListNode>& lists) : lists_(lists) {}

  // Whether the package declares a list with exactly this id.
  bool declared(std::string_view list_id) const { return lists_.contains(list_id); }

  // The members of a declared list whose "members" key is an array; null for
  // an undeclared list and for one whose members are invalid or missing.
  // The set points into the semantic index, which must outlive it.
  class Members {
   public:
    bool contains(const platform::json::Value& value) const { return set_.contains(&value); }

   private:
    friend class ListMemberSets;
    struct Hash {
      std::size_t operator()(const platform::json::Value* value) const { return platform::json::hash(*value); }
    };
    struct Equal {
      bool operator()(const platform::json::Value* a, const platform::json::Value* b) const {
        return platform::json::equal(*a, *b);
      }
    };
    std::unordered_set<const platform::json::Value*, Hash, Equal> set_;
  };
  const Members* members(std::string_view list_id);

 private:
  const index::NodeMap<index::nodes::ListNode>& lists_;
  std::map<std::string, Members, std::less<>> built_;
};

}  // namespace vesnar::lint::builtins::list_members
