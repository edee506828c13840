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
// steps (prev, next), chain and ring (parent), loop (ahead), products (team,
// category), categories (team), mesh (a, b, c, all).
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
      {"model/catalogs/products.schema.json", R"({"type":"object","properties":{
          "team":{"type":"string","x-vesnar-ref":"catalog=groups"},
          "category":{"type":"string","x-vesnar-ref":"catalog=categories"}}})"},
      {"model/catalogs/categories.schema.json",
       R"({"type":"object","properties":{"team":{"type":"string","x-vesnar-ref":"catalog=groups"}}})"},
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

// A product catalog: n products "p<i>" of 9 members (name, sku, tier,
// price, active, rank, tags, and the references team and category), and
// `extra` more ("f01", ...) of short texts; 200 categories "k<j>" each
// referring to one of 40 groups "g<j>" (the products' teams: name, slack,
// labels). Product i is in group i % 40 and category i % 200 (whose group
// is (i % 200) % 40, the same); its tier is "gold" for i % 40 == 0, else
// "silver" or "bronze"; its rank is a permutation of 0..n-1. Groups 0, 1
// and 2 are named "payments", "search" and "core"; group 0 alone has the
// labels ["core", "payments"]. The products go to `catalog`.
inline void add_products(Entries& entries, int n, int extra = 0, const std::string& catalog = "products") {
  for (int j = 0; j < 40; ++j) {
    const char* names[] = {"payments", "search", "core"};
    entries["groups"][key('g', j)] = {
        {"name", j < 3 ? std::string(names[j]) : "group " + std::to_string(j)},
        {"slack", "#group-" + std::to_string(j)},
        {"labels", j == 0 ? platform::json::Value::array({"core", "payments"}) : platform::json::Value::array({"misc"})}};
  }
  for (int j = 0; j < 200; ++j) {
    entries["categories"][key('k', j)] = {{"name", "category " + std::to_string(j)}, {"team", key('g', j % 40)}};
  }
  for (int i = 0; i < n; ++i) {
    platform::json::Value product = {
        {"name", "product " + std::to_string(i)},
        {"sku", "sku-" + std::to_string(i * 7919 % 1000003)},
        {"tier", i % 40 == 0 ? "gold" : i % 2 == 0 ? "silver" : "bronze"},
        {"price", static_cast<double>(i % 500) + 0.5},
        {"active", i % 3 != 0},
        {"rank", static_cast<std::int64_t>((static_cast<std::int64_t>(i) * 7919) % n)},
        {"tags", platform::json::Value::array({"t" + std::to_string(i % 5), "t" + std::to_string(i % 7)})},
        {"team", key('g', i % 40)},
        {"category", key('k', i % 200)}};
    for (int f = 1; f <= extra; ++f) product[fmt::format("f{:02}", f)] = "value " + std::to_string(i % 97);
    entries[catalog][key('p', i)] = std::move(product);
  }
}

// The product catalog on a cycle of references: groups name a product as
// their lead ("lead", a reference into products) and products name their
// partner ("next"), so that products, groups and categories all lie on one
// cycle. These schemas replace those of products and groups.
inline std::map<std::string, std::string> led_product_schema_files() {
  return {
      {"model/catalogs/products.schema.json", R"({"type":"object","properties":{
          "team":{"type":"string","x-vesnar-ref":"catalog=groups"},
          "category":{"type":"string","x-vesnar-ref":"catalog=categories"},
          "next":{"type":"string","x-vesnar-ref":"catalog=products"}}})"},
      {"model/catalogs/groups.schema.json",
       R"({"type":"object","properties":{"lead":{"type":"string","x-vesnar-ref":"catalog=products"}}})"},
  };
}

// The products of add_products on such a cycle: each group j
// is led by product j + 1 (of group j + 1) for j < `chained`, and by
// product j (its own) past that, so that a group's hydrated value holds
// the groups after it up to `chained`, each reached through its lead's
// team and through its lead's category; products 2m and 2m + 1 name each
// other as "next" and share category k<m>, when `paired` (the last of an
// odd number names a product there is not). The entries that
// hydration reaches from one compare equal under different chains of
// references, so comparing them walks their values whole.
inline void add_led_products(Entries& entries, int n, int chained, bool paired) {
  add_products(entries, n);
  for (int j = 0; j < 40; ++j) entries["groups"][key('g', j)]["lead"] = key('p', j < chained ? j + 1 : j);
  if (!paired) return;
  for (int i = 0; i < n; ++i) {
    auto& product = entries["products"][key('p', i)];
    product["next"] = key('p', i ^ 1);
    product["category"] = key('k', (i / 2) % 200);
  }
}

// The catalog queries a user writes over the product catalog (sorted by
// rank, 50 at most, unless the name says otherwise): a variable id, the
// filter, the sort key and what more the query's document says (empty
// texts: none).
struct CatalogQuery {
  const char* id;
  const char* filter;
  const char* sort;
  const char* more;
};
inline const std::vector<CatalogQuery>& catalog_queries() {
  static const std::vector<CatalogQuery> queries = {
      {"tier_and_price", "entry.tier == 'gold' && entry.price > 100.0", "entry.rank", "limit = 50\n"},
      {"labels", "entry.team.labels == ['core', 'payments']", "entry.rank", "limit = 50\n"},
      {"labels_all", "entry.team.labels == ['core', 'payments']", "", ""},
      {"team_name", "entry.team.name == 'payments'", "entry.rank", "limit = 50\n"},
      {"team_in_context", "entry.team.name in context.teams", "entry.rank", "limit = 50\n"},
      {"two_references", "entry.category.team.name == 'search'", "entry.rank", "limit = 50\n"},
      {"by_team_name", "", "entry.team.name", "limit = 20\n"},
      {"active_by_category", "entry.active", "entry.category.name", "limit = 20\norder = \"desc\"\n"},
      {"path_team", "path(entry, '/team') == 'g000000'", "entry.rank", "limit = 50\n"},
      {"present_tag", "present(entry, '/tags/1')", "entry.rank", "limit = 50\n"},
      {"dyn_price", "dyn(entry).price > 100.0", "entry.rank", "limit = 50\n"},
      {"same_team", "entry.team == entry.category.team", "entry.rank", "limit = 50\n"},
      {"four_reads",
       "entry.team.name == 'payments' || entry.team.name == 'search' || size(entry.team.labels) > 2 || "
       "entry.team.slack == '#x'",
       "entry.rank", "limit = 50\n"},
      // The two filters timed beside the same filters in Python.
      {"one_field", "entry.tier == 'gold'", "", ""},
      {"through_reference", "entry.team.name == 'payments'", "", ""},
  };
  return queries;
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
