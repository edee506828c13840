// Catalog queries over entries that reference each other, three sizes each,
// on a fresh model (first call) and again (later calls). A query reads the
// entries' references as its filter and sort key read them, so each figure
// should grow with the entries and what is read of them, never with the
// paths through the reference graph. Counters:
//   first_ms   the first call on a fresh model (target_ms: 150 at the
//              largest size; the 500 x 3 dependency catalog 50 at 500)
//   growth_MB  the most the heap grows during that call (target_MB: 150;
//              the 50,000 plain entries 20), of which result_MB is the
//              resolution it returns (a reference to each matched entry)
//   Time       a later call, once one has run (median_ms: their median)
// Calls are timed with the heap's counting off (it costs each allocation
// more than the allocation); the heap figures come from a call of their own.
//   budget_use, built_use  the shares of the call's evaluation budget (steps
//              and bytes) the call spends: what its evaluations and the
//              views they read cost
// Graphs, at their largest size:
//   teams      10,000 people in ten teams: each person names its team, each
//              team lists its members (one strongly connected component per
//              team); queries over people and over teams
//   steps      5,000 steps linked both ways (prev, next)
//   chain      a chain of parents 20,000 deep
//   ring       a ring of 5,000 parents
//   deps       2,000 services each naming the next three (a DAG whose
//              hydrated entries repeat what they share exponentially)
//   plain      50,000 entries with one reference each, queried by a filter
//              and sort key that read none (first_ms within 2x of Time)
//   cycle/<query>  products whose groups are led by a product (four
//              groups along a chain, reference_graphs' add_led_products), so
//              that products, groups and categories lie on one cycle:
//              same_team (129, 1,000 and 3,000 products) compares a
//              product's group with its category's, each hydrated under its
//              own chain and so compared whole; same_team_deep, the same
//              over 129 products with ten groups along the chain (most of
//              the budget); next_is_entry and in_next (128, 256 and 512)
//              compare a product with its partner, which shares its
//              category: the maps compare that category whole before the
//              ids differ, about 8,000 steps a product, so past about
//              1,000 products they spend the budget, as they did before
//              views were kept for the call (target_ms 50: what a query of
//              this shape over 129 products took then; budget_use, the
//              steps, is the figure to compare across builds)
//   catalog/<query>/<fields>  the queries users write over 10,000, 50,000
//              and 100,000 products of 9 fields (50,000 of 29), each naming
//              one of 40 groups and one of 200 categories (which name a
//              group); one_field and through_reference beside the same
//              filter in Python over the same products parsed into dicts
//              (python_ms, the target), and the same two matching
//              nothing (one_field_scan, through_reference_scan: the filter
//              alone, without the 1,250 entries per 50,000 a result refers to;
//              present_field_scan, the one field behind a presence test);
//              after_MB, the heap a call leaves held once its result is
//              dropped (target 20); unreferenced_*, the same products in
//              a catalog whose schema marks no reference (read as
//              written): one field (beside Python), the same matching
//              nothing, two fields with a sort key and a limit, and
//              filters that read a list member, the entry whole (`dyn`),
//              `present` and `path` (first_ms within 2x of Time: nothing
//              is converted ahead of the first call)
//   LayOut/<fields>  what a load spends laying the products' catalog out
//              as a table (all its catalogs, the 240 shared entries
//              included): median_ms, and the heap the tables keep per
//              member of a product (its fields and its key)
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>


#include "compile_package.h"
#include "platform/cel/env.h"
#include "platform/json/json.h"
#include "resolve/resolve.h"
#include "tests/support/reference_graphs.h"

// The heap in use and its peak, counted by every allocation of the process.
namespace {
std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};
std::atomic<bool> g_counting{true};  // off while calls are timed

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (!g_counting.load(std::memory_order_relaxed)) return p;
  const std::size_t size_held = malloc_usable_size(p);
  const std::size_t now = g_in_use.fetch_add(size_held, std::memory_order_relaxed) + size_held;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  if (!g_counting.load(std::memory_order_relaxed)) return std::free(p);
  g_in_use.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using vesnar::lint::runtime::RuntimePackage;
using Json = vesnar::platform::json::Value;

std::string query_doc(const std::string& catalog, const std::string& filter, const std::string& sort,
                      const std::string& more = "") {
  std::string out = "schema_version = 1\ntype = \"array<catalog=" + catalog +
                    ">\"\n[resolve]\nmethod = \"query\"\nfrom = \"" + catalog + "\"\n";
  if (!filter.empty()) out += "filter = \"" + filter + "\"\n";
  if (!sort.empty()) out += "sort = \"" + sort + "\"\n";
  return out + more;
}


namespace graphs = vesnar::testing::reference_graphs;
using graphs::key;

// The two filters the Python yardstick times, matching no product: what
// the filter alone costs, without the returned entries to make.
const std::map<std::string, std::string>& scan_queries() {
  static const std::map<std::string, std::string> queries{
      {"one_field_scan", "entry.tier == 'none'"},
      {"through_reference_scan", "entry.team.name == 'none'"},
      {"present_field_scan", "has(entry.tier) && entry.tier == 'none'"}};
  return queries;
}

// Filters and a sort key over the same products in a catalog whose schema
// marks no reference ("goods"): its entries are read as written.
const std::map<std::string, graphs::CatalogQuery>& unreferenced_queries() {
  static const std::map<std::string, graphs::CatalogQuery> queries{
      {"unreferenced_field", {"unreferenced_field", "entry.tier == 'gold'", "", ""}},
      {"unreferenced_field_scan", {"unreferenced_field_scan", "entry.tier == 'none'", "", ""}},
      {"unreferenced_present_scan",
       {"unreferenced_present_scan", "has(entry.tier) && entry.tier == 'none'", "", ""}},
      {"unreferenced_sorted",
       {"unreferenced_sorted", "entry.tier == 'gold' && entry.price > 100.0", "entry.rank", "limit = 50\n"}},
      {"unreferenced_tags", {"unreferenced_tags", "entry.tags.exists(t, t == 't3')", "entry.rank", "limit = 50\n"}},
      {"unreferenced_dyn", {"unreferenced_dyn", "dyn(entry).price > 100.0", "entry.rank", "limit = 50\n"}},
      {"unreferenced_present", {"unreferenced_present", "present(entry, '/tags/1')", "entry.rank", "limit = 50\n"}},
      {"unreferenced_path", {"unreferenced_path", "path(entry, '/team') == 'g000000'", "entry.rank", "limit = 50\n"}}};
  return queries;
}

// The schemas and queries of every graph; entries are added per size.
RuntimePackage model_without_entries() {
  std::map<std::string, std::string> files{
      {"vesnar-package.toml", "schema_version = 1\n"},
      {"model/catalogs/services.schema.json", R"({"type":"object","properties":{
          "deps":{"type":"array","items":{"type":"string","x-vesnar-ref":"catalog=services"}}}})"},
      {"model/catalogs/plain.schema.json",
       R"({"type":"object","properties":{"owner":{"type":"string","x-vesnar-ref":"catalog=people"}}})"},
      {"variables/people.toml", query_doc("people", "entry.team.name == 'team 3'", "entry.name")},
      {"variables/teams.toml", query_doc("teams", "entry.members.exists(m, m.name == 'user 5' && m.team == entry.id)",
                                         "entry.name")},
      {"variables/steps.toml", query_doc("steps", "has(entry.next) && entry.next.prev == entry.id", "entry.next.id")},
      {"variables/chain.toml",
       query_doc("chain", "has(entry.parent) && has(entry.parent.parent)", "entry.parent.parent.n")},
      {"variables/ring.toml", query_doc("ring", "entry.parent.parent.n % 2u == 0u", "entry.parent.id")},
      {"variables/deps.toml", query_doc("services", "size(entry.deps) > 0", "entry.name")},
      {"variables/plain.toml", query_doc("plain", "entry.n % 2u == 0u", "entry.name")},
      {"variables/cycle/same_team.toml", query_doc("products", "entry.team == entry.category.team", "entry.rank",
                                                   "limit = 50\n")},
      {"variables/cycle/same_team_deep.toml", query_doc("products", "entry.team == entry.category.team", "entry.rank",
                                                        "limit = 50\n")},
      {"variables/cycle/next_is_entry.toml", query_doc("products", "entry.next == entry", "")},
      {"variables/cycle/in_next.toml", query_doc("products", "entry in [entry.next]", "entry.rank")},
  };
  for (const graphs::CatalogQuery& q : graphs::catalog_queries()) {
    files[std::string("variables/catalog/") + q.id + ".toml"] = query_doc("products", q.filter, q.sort, q.more);
  }
  for (const auto& [id, filter] : scan_queries()) files["variables/catalog/" + id + ".toml"] = query_doc("products", filter, "");
  for (const auto& [id, q] : unreferenced_queries()) {
    files["variables/catalog/" + id + ".toml"] = query_doc("goods", q.filter, q.sort, q.more);
  }
  for (const auto& [path, text] : graphs::schema_files()) files[path] = text;
  files["model/catalogs/goods.schema.json"] =
      R"({"type":"object","properties":{"team":{"type":"string"},"category":{"type":"string"}}})";
  // One entry per catalog, so that the model is made as for catalogs read
  // from files (its cache has a slot for each queried catalog); graph()
  // replaces them.
  for (const char* catalog : {"people", "teams", "steps", "chain", "ring", "services", "plain", "products", "categories",
                              "groups", "goods"}) {
    files[std::string("data/catalogs/") + catalog + "/seed.toml"] = "n = 0\n";
  }
  return vesnar::bench::compile_package(files);
}

// The graph `name` at size n, with the variable that queries it.
struct Graph {
  RuntimePackage model;
  std::string variable;
};

Graph graph(const std::string& name, int n) {
  Graph g{model_without_entries(), name};
  auto& entries = g.model.catalog_entries;
  for (auto& [catalog, seeded] : entries) seeded.clear();
  if (name == "people" || name == "teams") {
    graphs::add_people_and_teams(entries, n, 10);
  } else if (name == "steps") {
    graphs::add_steps(entries, n);
  } else if (name == "chain") {
    graphs::add_chain(entries, n);
  } else if (name == "ring") {
    graphs::add_ring(entries, n);
  } else if (name == "deps") {
    for (int i = 0; i < n; ++i) {
      Json deps = Json::array();
      for (int d = 1; d <= 3 && i + d < n; ++d) deps.push_back(key('v', i + d));
      entries["services"][key('v', i)] = Json{{"name", "Service " + std::to_string(i)}, {"deps", deps}};
    }
  } else if (name.starts_with("catalog/")) {
    graphs::add_products(entries, n, name.ends_with("/29") ? 20 : 0,
                         name.starts_with("catalog/unreferenced") ? "goods" : "products");
    g.variable = name.substr(0, name.rfind('/'));
  } else if (name.starts_with("cycle/")) {
    graphs::add_led_products(entries, n, name == "cycle/same_team_deep" ? 10 : 4, !name.starts_with("cycle/same_team"));
    for (const auto& [path, text] : graphs::led_product_schema_files()) {
      const std::size_t file = path.rfind('/') + 1;
      g.model.catalog_schemas[path.substr(file, path.find('.', file) - file)] = vesnar::platform::json::read(text).value();
    }
  } else if (name == "plain") {
    graphs::add_people_and_teams(entries, 1, 1);
    for (int i = 0; i < n; ++i) {
      entries["plain"][key('p', i)] =
          Json{{"n", i}, {"name", "entry " + std::to_string(n - i)}, {"owner", key('u', 0)}, {"tier", "gold"}};
    }
  }
  // Laid out as a load lays out a package's catalogs.
  g.model.lay_out_catalogs();
  g.model.catalog_tables->make_all();
  return g;
}

const Json& context() {
  static const Json value = Json{{"teams", Json::array({"payments", "search"})}};
  return value;
}

// What one call spent of its budget.
struct Spent {
  double steps = 0;  // shares of the budget
  double bytes = 0;
};

// The call's number of matches, or its failure; `result_bytes` gets the
// heap its result holds, `spent` what it spent of its budget.
vesnar::error::Result<std::size_t> query(const Graph& g, std::size_t* result_bytes = nullptr,
                                         Spent* spent = nullptr) {
  const std::size_t before = g_in_use.load();
  vesnar::resolve::ResolutionState state(std::nullopt, g.model, context());
  auto resolved = vesnar::resolve::resolve_variable_with_state(g.model, state, g.variable);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (result_bytes != nullptr) *result_bytes = g_in_use.load() - before;
  if (spent != nullptr) {
    const vesnar::platform::cel::EvalLimits limits;
    spent->steps = 1.0 - static_cast<double>(state.budget.steps_left) / static_cast<double>(limits.max_steps);
    spent->bytes =
        1.0 - static_cast<double>(state.budget.built_bytes_left) / static_cast<double>(limits.max_built_bytes);
  }
  benchmark::DoNotOptimize(resolved);
  return resolved->value.shared_entries() ? resolved->value.shared_entries()->size() : resolved->value.own()->size();
}

// The same filter as the catalog query `id` ("one_field",
// "through_reference" or a scan of scan_queries) written in Python over the same products already
// parsed into dicts, groups by key: the median of 5 runs, in ms, or 0 for
// other queries (and when Python cannot run).
double python_ms(const std::string& id, int n, int extra) {
  const char* filters[][2] = {{"one_field", "p['tier'] == 'gold'"},
                              {"through_reference", "groups[p['team']]['name'] == 'payments'"},
                              {"one_field_scan", "p['tier'] == 'none'"},
                              {"through_reference_scan", "groups[p['team']]['name'] == 'none'"},
                              {"present_field_scan", "'tier' in p and p['tier'] == 'none'"},
                              {"unreferenced_field", "p['tier'] == 'gold'"},
                              {"unreferenced_field_scan", "p['tier'] == 'none'"},
                              {"unreferenced_present_scan", "'tier' in p and p['tier'] == 'none'"}};
  const char* filter = nullptr;
  for (const auto& [query, text] : filters) {
    if (id == query) filter = text;
  }
  if (filter == nullptr) return 0;
  const std::string script = fmt::format(R"(
import statistics, time
n, extra = {}, {}
names = ['payments', 'search', 'core']
groups = {{'g%06d' % j: {{'id': 'g%06d' % j, 'name': names[j] if j < 3 else 'group %d' % j, 'slack': '#group-%d' % j,
           'labels': ['core', 'payments'] if j == 0 else ['misc']}} for j in range(40)}}
products = []
for i in range(n):
    p = {{'id': 'p%06d' % i, 'name': 'product %d' % i, 'sku': 'sku-%d' % (i * 7919 % 1000003),
         'tier': 'gold' if i % 40 == 0 else 'silver' if i % 2 == 0 else 'bronze', 'price': i % 500 + 0.5,
         'active': i % 3 != 0, 'rank': i * 7919 % n, 'tags': ['t%d' % (i % 5), 't%d' % (i % 7)],
         'team': 'g%06d' % (i % 40), 'category': 'k%06d' % (i % 200)}}
    for f in range(1, extra + 1):
        p['f%02d' % f] = 'value %d' % (i % 97)
    products.append(p)
times = []
for _ in range(5):
    start = time.perf_counter()
    kept = [p for p in products if {}]
    times.append(time.perf_counter() - start)
print(statistics.median(times) * 1e3)
)",
                                         n, extra, filter);
  const std::string path = "/tmp/vesnar-bench-hydrate-" + std::to_string(::getpid()) + ".py";
  {
    std::ofstream out(path);
    out << script;
  }
  FILE* pipe = ::popen(("/usr/bin/python3 " + path).c_str(), "r");
  double ms = 0;
  if (pipe != nullptr) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, pipe) != nullptr) ms = std::atof(line);
    ::pclose(pipe);
  }
  std::remove(path.c_str());
  return ms;
}

void BM_Query(benchmark::State& state, const std::string& name, double target_ms, double target_mb) {
  const int n = static_cast<int>(state.range(0));
  double first_ms = 0;
  double growth_mb = 0;
  std::size_t result_bytes = 0;
  std::size_t matches = 0;
  Spent spent;
  {
    // The first call on a fresh model: timed twice with the heap's counting
    // off (the best of the two), then its heap counted once.
    for (int round = 0; round < 3; ++round) {
      const Graph g = graph(name, n);
      const bool counted = round == 2;
      const std::size_t before = g_in_use.load();
      g_peak.store(before);
      g_counting = counted;
      const auto start = std::chrono::steady_clock::now();
      const auto answered = query(g, counted ? &result_bytes : nullptr, &spent);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      g_counting = true;
      if (!answered) {
        state.SkipWithError((g.variable + ": " + answered.error().message).c_str());
        return;
      }
      matches = *answered;
      if (counted) {
        growth_mb = static_cast<double>(g_peak.load() - before) / 1e6;
      } else {
        first_ms = round == 0 ? ms : std::min(first_ms, ms);
      }
    }
  }
  const Graph g = graph(name, n);
  benchmark::DoNotOptimize(query(g));  // the first call, not timed here
  // What the heap holds after a call, its result dropped, beyond before it.
  const std::size_t before = g_in_use.load();
  benchmark::DoNotOptimize(query(g));
  const double after_mb = (static_cast<double>(g_in_use.load()) - static_cast<double>(before)) / 1e6;
  std::vector<double> times;
  times.reserve(1 << 16);
  g_counting = false;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(query(g));
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  g_counting = true;
  std::sort(times.begin(), times.end());
  state.counters["median_ms"] = times.empty() ? 0 : times[times.size() / 2];
  state.counters["after_MB"] = after_mb;
  if (name.starts_with("catalog/")) {
    const double python = python_ms(g.variable.substr(g.variable.find('/') + 1), n, name.ends_with("/29") ? 20 : 0);
    if (python > 0) {
      state.counters["python_ms"] = python;
      target_ms = python;
    }
  }
  state.counters["entries"] = n;
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["first_ms"] = first_ms;
  state.counters["growth_MB"] = growth_mb;
  state.counters["result_MB"] = static_cast<double>(result_bytes) / 1e6;
  state.counters["budget_use"] = spent.steps;
  state.counters["built_use"] = spent.bytes;
  state.counters["target_ms"] = target_ms;
  state.counters["target_MB"] = target_mb;
}

// What a load spends laying out the products' catalog as a table (made
// before the first query): its time and the heap it keeps, per member.
void BM_LayOut(benchmark::State& state, int fields) {
  const int n = static_cast<int>(state.range(0));
  Graph g = graph(fields == 29 ? "catalog/one_field/29" : "catalog/one_field/9", n);
  double bytes = 0;
  std::vector<double> times;
  for (auto _ : state) {
    const std::size_t before = g_in_use.load();
    const auto start = std::chrono::steady_clock::now();
    g.model.lay_out_catalogs();
    g.model.catalog_tables->make_all();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    bytes = static_cast<double>(g_in_use.load() - before);
    state.PauseTiming();
    g.model.catalog_tables = nullptr;
    state.ResumeTiming();
  }
  std::sort(times.begin(), times.end());
  state.counters["median_ms"] = times.empty() ? 0 : times[times.size() / 2];
  state.counters["entries"] = n;
  state.counters["bytes_per_member"] = bytes / (static_cast<double>(n) * (fields + 1));
}

const bool registered = [] {
  struct Row {
    const char* name;
    std::vector<int> sizes;
    double target_ms;
    double target_mb;
  };
  const Row rows[] = {
      {"people", {1000, 3000, 10000}, 150, 150}, {"teams", {1000, 3000, 10000}, 150, 150},
      {"steps", {500, 1500, 5000}, 150, 150},    {"chain", {2000, 6000, 20000}, 150, 150},
      {"ring", {500, 1500, 5000}, 150, 150},     {"deps", {100, 500, 2000}, 50, 50},
      {"plain", {5000, 15000, 50000}, 150, 20},
      {"cycle/same_team", {129, 1000, 3000}, 50, 150},    {"cycle/same_team_deep", {129}, 50, 150},
      {"cycle/next_is_entry", {128, 256, 512}, 50, 150}, {"cycle/in_next", {128, 256, 512}, 50, 150},
  };
  for (const Row& row : rows) {
    auto* b = benchmark::RegisterBenchmark((std::string("BM_Query/") + row.name).c_str(), BM_Query, std::string(row.name),
                                           row.target_ms, row.target_mb);
    for (int n : row.sizes) b->Arg(n);
    b->Unit(benchmark::kMillisecond);
  }
  for (const int fields : {9, 29}) {
    auto* b = benchmark::RegisterBenchmark(("BM_LayOut/" + std::to_string(fields)).c_str(), BM_LayOut, fields);
    for (int n : fields == 9 ? std::vector<int>{10000, 50000, 100000} : std::vector<int>{10000, 30000, 50000}) b->Arg(n);
    b->Unit(benchmark::kMillisecond);
  }
  for (const int fields : {9, 29}) {
    std::vector<std::string> ids;
    for (const graphs::CatalogQuery& q : graphs::catalog_queries()) ids.emplace_back(q.id);
    for (const auto& [id, filter] : scan_queries()) ids.push_back(id);
    for (const auto& [id, q] : unreferenced_queries()) ids.push_back(id);
    for (const std::string& id : ids) {
      const std::string name = "catalog/" + id + "/" + std::to_string(fields);
      auto* b = benchmark::RegisterBenchmark(("BM_Query/" + name).c_str(), BM_Query, name, 0.0, 20.0);
      for (int n : fields == 9 ? std::vector<int>{10000, 50000, 100000} : std::vector<int>{10000, 50000}) b->Arg(n);
      b->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
