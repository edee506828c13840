// Catalogs whose entries refer to each other, for queries over them in
// tests and benchmarks: people and the teams that list them (each person
// names its team), steps linked both ways, a chain of parents, rings, and a
// mesh of entries that all refer to each other. The schemas are package files; the entries, which can be many,
// are made in memory for a compiled model. Keys are a letter and six digits
// ("u000007"), so that key order is number order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lint/runtime/runtime.h"
#include "platform/json/json.h"

namespace vesnar::testing::reference_graphs {

inline std::string key(char prefix, int i) { return fmt::format("{}{:06}", prefix, i); }

// The catalog schemas, as package files: people (team), teams (members),
// steps (prev, next), chain and ring (parent), loop (ahead), mesh (a, b, c,
// all).
inline std::map<std::string, std::string> schema_files() {
  return {
      {"model/catalogs/people.schema.json",
       R"({"type":"object","properties":{"team":{"type":"string","x-vesnar-ref":"catalog=teams"}}})"},
      {"model/catalogs/teams.schema.json",
       R"({"type":"object","properties":{"members":{"type":"array","items":{"x-vesnar-ref":"catalog=people"}}}})"},
      {"model/catalogs/steps.schema.json", R"({"type":"object","properties":{
          "prev":{"x-vesnar-ref":"catalog=steps"},"next":{"x-vesnar-ref":"catalog=steps"}}})"},
      {"model/catalogs/chain.schema.json", R"({"type":"object","properties":{"parent":{"x-vesnar-ref":"catalog=chain"}}})"},
      {"model/catalogs/ring.schema.json", R"({"type":"object","properties":{"parent":{"x-vesnar-ref":"catalog=ring"}}})"},
      {"model/catalogs/loop.schema.json", R"({"type":"object","properties":{"ahead":{"x-vesnar-ref":"catalog=loop"}}})"},
      {"model/catalogs/mesh.schema.json", R"({"type":"object","properties":{
          "a":{"type":"string","x-vesnar-ref":"catalog=mesh"},"b":{"type":"string","x-vesnar-ref":"catalog=mesh"},
          "c":{"type":"string","x-vesnar-ref":"catalog=mesh"},
          "all":{"type":"array","items":{"type":"string","x-vesnar-ref":"catalog=mesh"}}}})"},
  };
}

using Entries = lint::runtime::IdMap<lint::runtime::CatalogEntries>;

// n people "u<i>" named "user <i>", in `teams` teams "t<j>" named
// "team <j>" (person i in team i % teams), each team listing its members in
// order and led by its first.
inline void add_people_and_teams(Entries& entries, int n, int teams) {
  std::vector<platform::json::Value> members(teams, platform::json::Value::array());
  for (int i = 0; i < n; ++i) {
    entries["people"][key('u', i)] = {{"name", "user " + std::to_string(i)}, {"team", key('t', i % teams)}};
    members[i % teams].push_back(key('u', i));
  }
  for (int t = 0; t < teams; ++t) {
    entries["teams"][key('t', t)] = {
        {"name", "team " + std::to_string(t)}, {"lead", key('u', t)}, {"members", members[t]}};
  }
}

// n steps "s<i>" with "n" = i, each naming the one before and after it.
inline void add_steps(Entries& entries, int n) {
  for (int i = 0; i < n; ++i) {
    platform::json::Value step = {{"n", i}};
    if (i > 0) step["prev"] = key('s', i - 1);
    if (i + 1 < n) step["next"] = key('s', i + 1);
    entries["steps"][key('s', i)] = step;
  }
}

// A chain of n entries "c<i>" with "n" = i, each naming the next as its
// parent; the last has none.
inline void add_chain(Entries& entries, int n) {
  for (int i = 0; i < n; ++i) {
    platform::json::Value node = {{"n", i}};
    if (i + 1 < n) node["parent"] = key('c', i + 1);
    entries["chain"][key('c', i)] = node;
  }
}

// A ring of n entries "r<i>" with "n" = i, each naming the next as its
// parent, the last naming the first.
inline void add_ring(Entries& entries, int n) {
  for (int i = 0; i < n; ++i) entries["ring"][key('r', i)] = {{"n", i}, {"parent", key('r', (i + 1) % n)}};
}

// A ring of n entries "l<i>" with "n" = i, each naming the next as "ahead",
// which comes before "id" and "n" in member order: comparing two entries
// of it (`==`, `in`) walks down the ring before it compares their ids.
inline void add_loop(Entries& entries, int n) {
  for (int i = 0; i < n; ++i) entries["loop"][key('l', i)] = {{"n", i}, {"ahead", key('l', (i + 1) % n)}};
}

// n entries "m<i>" (n > 3) with "n" = i, each naming the next three (in a
// ring) as "a", "b" and "c" and listing the n - 1 others in "all": each
// hydrated entry holds every chain through them, about (n - 1)! times as
// large as the entries.
inline void add_mesh(Entries& entries, int n) {
  for (int i = 0; i < n; ++i) {
    platform::json::Value all = platform::json::Value::array();
    for (int j = 0; j < n; ++j) {
      if (j != i) all.push_back(key('m', j));
    }
    entries["mesh"][key('m', i)] = {{"n", i},
                                    {"a", key('m', (i + 1) % n)},
                                    {"b", key('m', (i + 2) % n)},
                                    {"c", key('m', (i + 3) % n)},
                                    {"all", all}};
  }
}

}  // namespace vesnar::testing::reference_graphs
