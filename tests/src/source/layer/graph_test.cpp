// Layered loads end to end: composition of a package with its bases (layer
// lists, fingerprints, the immutable flag, provenance, temporary trees),
// sibling bases, governance on the way, the graph's bounds (depth, package
// count, cycles), manifests that cannot be read, and packages confined to
// a git checkout or an HTTPS archive.
#include "source/layer/graph.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "../git_support.h"
#include "lint/lint.h"
#include "source/layer/provenance.h"
#include "source/load.h"
#include "support/https_fixture.h"
#include "support/proc.h"
#include "support/tar_builder.h"

namespace vesnar::source::layer::graph {
namespace {

namespace fs = std::filesystem;
using Files = std::vector<std::pair<std::string, std::string>>;
using types::LoadedPackageSource;
using types::SourceFingerprint;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string manifest(const std::vector<std::string>& extends) {
  std::string text = "schema_version = 1\n";
  if (extends.empty()) return text;
  text += "extends = [";
  for (std::size_t i = 0; i < extends.size(); ++i) text += (i ? ", \"" : "\"") + extends[i] + "\"";
  return text + "]\n";
}

std::vector<std::string> layer_sources(const LoadedPackageSource& loaded) {
  std::vector<std::string> out;
  for (const auto& layer : loaded.layers) out.push_back(layer.source);
  return out;
}

constexpr const char* kGrantUpdates = "[defaults]\nallowed_operations = [\"update\"]\n";

class Layered : public testing::GitScratch {
 protected:
  // A package directory below the scratch directory; the path as text.
  std::string pkg(const std::string& name, const std::vector<std::string>& extends, const Files& files = {}) {
    write(fs::path(name) / "vesnar-package.toml", manifest(extends));
    for (const auto& [path, text] : files) write(fs::path(name) / path, text);
    return (dir() / name).string();
  }

  error::Result<LoadedPackageSource> load(const std::string& source, bool snapshot = false) {
    if (snapshot) {
      return testing::run_task([source]() { return load::load_package_source_snapshot(source, types::SourceOptions{}); });
    }
    return testing::run_task([source]() { return load::load_package_source(source, types::SourceOptions{}); });
  }

  std::string load_error(const std::string& source) {
    auto loaded = load(source);
    return loaded ? "loaded at " + loaded->staged.root.string() : loaded.error().message;
  }

  // A repository at dir()/name with the files, links (path, target) and
  // one commit; its git+file address.
  std::string repo(const std::string& name, const Files& files,
                   const std::vector<std::pair<std::string, std::string>>& links = {}) {
    const fs::path at = dir() / name;
    fs::create_directories(at);
    git(at, {"init", "--quiet", "-b", "main"});
    for (const auto& [path, target] : links) {
      fs::create_directories((at / path).parent_path());
      fs::create_symlink(target, at / path);
    }
    commit(at, files, "c1");
    return "git+file://" + at.string();
  }
};

// ---------------------------------------------------------------- composition

TEST_F(Layered, ComposesBasesDepthFirstThenThePackage) {
  pkg("d", {}, {{"variables/d.toml", "type = \"integer\"\n"}, {"variables/e.toml", "type = \"integer\"\n"},
                {"lists/l.toml", "members = [\"a\"]\n"}, {"notes.txt", "from d"}, {"governance.toml", kGrantUpdates}});
  pkg("b1", {"../d"}, {{"variables/d.update.toml", "[resolve]\ndefault = 1\n"}, {"variables/b1.toml", "type = \"integer\"\n"}});
  pkg("b2", {}, {{"variables/b2.toml", "type = \"integer\"\n"}});
  const std::string root = pkg("r", {"../b1", "../b2"},
                               {{"variables/r.toml", "type = \"integer\"\n"}, {"variables/e.update.toml", "description = \"e\"\n"},
                                {"lists/l.update.toml", "members = [\"b\"]\n"}, {"notes.txt", "from r"}});
  {
    auto loaded = load(root);
    ASSERT_TRUE(loaded) << loaded.error().message;
    const fs::path out = loaded->staged.root;
    ASSERT_TRUE(loaded->staged.temp_dir);
    EXPECT_EQ(out, loaded->staged.temp_dir->path() / "package");
    EXPECT_EQ(layer_sources(*loaded),
              (std::vector<std::string>{(dir() / "r/../b1/../d").string(), (dir() / "r/../b1").string(),
                                        (dir() / "r/../b2").string(), root}));
    EXPECT_FALSE(loaded->fingerprint);
    EXPECT_FALSE(loaded->immutable);
    // The package's own manifest only; later layers win; overlays applied.
    EXPECT_EQ(slurp(out / "vesnar-package.toml"), manifest({"../b1", "../b2"}));
    EXPECT_EQ(slurp(out / "notes.txt"), "from r");
    EXPECT_EQ(slurp(out / "lists/l.toml"), "members = [\"a\", \"b\"]\n");
    EXPECT_FALSE(fs::exists(out / "variables/d.update.toml"));
    EXPECT_EQ(slurp(out / ".vesnar-provenance.json"),
              "{\n  \"b1\": \"" + (dir() / "r/../b1").string() + "\",\n  \"b2\": \"../b2\",\n  \"d\": \"" +
                  (dir() / "r/../b1").string() + "\",\n  \"e\": \"../d\",\n  \"r\": \"" + root + "\"\n}");
    // Every base's tree is gone; the composition remains while the record lives.
    EXPECT_EQ(temp_entries(), 1u);
  }
  EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(Layered, ExtendsChainRestoredAndSnapshotBasesResolveAgainstTheSource) {
  pkg("base", {}, {{"variables/x.toml", "type = \"integer\"\n"}});
  const std::string root = pkg("app", {"../base"});
  ExtendsChain chain{{"outer"}, 0};
  auto loaded = testing::run_task([&chain, root]() {
    return load_package_source_graph(root, types::SourceOptions{}, true, std::nullopt, chain);
  });
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(chain.keys, std::vector<std::string>{"outer"});
  EXPECT_EQ(chain.packages, 2u);
  // Snapshotted, both: the base is resolved against /.../app, not the copy.
  EXPECT_EQ(layer_sources(*loaded), (std::vector<std::string>{(dir() / "app/../base").string(), root}));
  EXPECT_TRUE(fs::exists(loaded->staged.root / "variables/x.toml"));

  pkg("bad", {"../missing"});
  auto failed = testing::run_task([&chain, this]() {
    return load_package_source_graph((dir() / "bad").string(), types::SourceOptions{}, false, std::nullopt, chain);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "failed to canonicalize package source " + (dir() / "bad/../missing").string() +
                                        ": No such file or directory (os error 2)");
  EXPECT_EQ(chain.keys, std::vector<std::string>{"outer"});
}

TEST_F(Layered, SiblingBases) {
  pkg("d", {}, {{"variables/x.toml", "type = \"integer\"\n"}, {"data/catalogs/c/a.toml", "v = 1\n"},
                {"model/catalogs/c.schema.json", "{}"}, {"governance.toml", kGrantUpdates}});
  pkg("b", {"../d"}, {{"variables/b.toml", "type = \"integer\"\n"}});
  pkg("c", {"../d"}, {{"variables/c.toml", "type = \"integer\"\n"}});
  // Both bring D's files unchanged: the second copy is skipped.
  auto diamond = load(pkg("a", {"../b", "../c"}));
  ASSERT_TRUE(diamond) << diamond.error().message;
  EXPECT_EQ(diamond->layers.size(), 5u);
  EXPECT_EQ(provenance::read_provenance(diamond->staged.root).at("x"), "../d");
  diamond = error::fail("");

  pkg("b2", {"../d"}, {{"variables/x.update.toml", "[resolve]\ndefault = 2\n"}});
  EXPECT_EQ(load_error(pkg("a2", {"../b2", "../c"})),
            "package extends bases conflict on variable x: ../b2 and ../c both provide it; make one base extend the "
            "other or move the shared piece into one package");
  pkg("e1", {}, {{"governance.toml", "[defaults]\n"}});
  pkg("e2", {}, {{"governance.toml", "[defaults]\nallowed_operations = [\"add\"]\n"}});
  EXPECT_EQ(load_error(pkg("a3", {"../e1", "../e2"})),
            "package extends bases conflict on file governance.toml: ../e1 and ../e2 both provide it; make one base "
            "extend the other or move the shared piece into one package");
  pkg("f1", {}, {{"data/catalogs/c/a.toml", "v = 1\n"}});
  pkg("f2", {"../d"}, {{"data/catalogs/c/a.update.toml", "v = 2\n"}});
  EXPECT_EQ(load_error(pkg("a4", {"../f1", "../f2"})),
            "package extends bases conflict on catalog c entry a: ../f1 and ../f2 both provide it; make one base extend "
            "the other or move the shared piece into one package");
  EXPECT_EQ(temp_entries(), 0u);
}

// One sibling's directory and another's file at the same path: replacing
// either would drop what the earlier sibling brought, so the load fails on
// the key a file at that path has, whichever sibling comes first.
TEST_F(Layered, SiblingsProvidingAFileAndADirectoryAtOnePathConflict) {
  struct Case {
    const char* name;
    Files first;
    Files second;
    std::string key;
  };
  const Case cases[] = {
      {"file over variables", {{"variables/x.toml", "type = \"integer\"\n"}}, {{"variables", "a file"}},
       "file variables"},
      {"variables over file", {{"variables", "a file"}}, {{"variables/x.toml", "type = \"integer\"\n"}},
       "file variables"},
      {"list file under a list", {{"lists/x.toml", "members = [\"a\"]\n"}}, {{"lists/x.toml/y.toml", "members = []\n"}},
       "list x"},
      {"nested", {{"notes/a/b.txt", "b"}}, {{"notes/a", "a file"}}, "file notes/a"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string n = std::to_string(i++);
    pkg("s" + n + "b", {}, c.first);
    pkg("s" + n + "c", {}, c.second);
    EXPECT_EQ(load_error(pkg("s" + n, {"../s" + n + "b", "../s" + n + "c"})),
              "package extends bases conflict on " + c.key + ": ../s" + n + "b and ../s" + n +
                  "c both provide it; make one base extend the other or move the shared piece into one package")
        << c.name;
  }
  // An empty directory is still the first sibling's.
  pkg("e1", {});
  fs::create_directories(dir() / "e1/notes");
  pkg("e2", {}, {{"notes", "a file"}});
  EXPECT_EQ(load_error(pkg("e", {"../e1", "../e2"})),
            "package extends bases conflict on file notes: ../e1 and ../e2 both provide it; make one base extend the "
            "other or move the shared piece into one package");
  EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(Layered, GovernanceJudgesThePackageAgainstItsComposedBases) {
  pkg("b1", {}, {{"model/catalogs/products.schema.json", "{}"}, {"data/catalogs/products/p1.toml", "price = 1\n"},
                 {"governance.toml", "[catalog.products]\nallowed_operations = [\"update\"]\n"}});
  pkg("b2", {}, {{"variables/x.toml", "type = \"integer\"\n"}});
  EXPECT_EQ(load_error(pkg("ok", {"../b1", "../b2"}, {{"data/catalogs/products/p1.update.toml", "price = 2\n"}})).substr(0, 9),
            "loaded at");
  EXPECT_EQ(load_error(pkg("add", {"../b1", "../b2"}, {{"data/catalogs/products/p2.toml", "price = 2\n"}})),
            "governance denies add on catalog.products: the base grants no such operation");
  // A base laid over its own bases was judged there; here its result is the base.
  pkg("mid", {"../b1"}, {{"data/catalogs/products/p1.update.toml", "price = 3\n"}});
  auto loaded = load(pkg("top", {"../mid"}));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(slurp(loaded->staged.root / "data/catalogs/products/p1.toml"), "price = 3\n");
  EXPECT_EQ(load_error(pkg("restate", {"../b2"}, {{"variables/x.toml", "type = \"string\"\n"}})),
            "variable x is declared in the base packages; update it with variables/x.update.toml instead of restating the "
            "file");
  EXPECT_EQ(temp_entries(), 1u);
}

// Siblings compose into one tree whose governance.toml is whichever one a
// sibling brought. Each change is judged by the contract of the base that
// provided what it changes, so a sibling's contract cannot lift another
// sibling's protection, whatever the order, further up the chain, or
// through an overlay contract.
TEST_F(Layered, EachSiblingsContractGovernsWhatItProvides) {
  pkg("c", {}, {{"variables/c/flag.toml", "type = \"boolean\"\n"}});
  pkg("b", {}, {{"variables/b/flag.toml", "type = \"boolean\"\n"},
                {"governance.toml", "[defaults]\nallowed_operations = [\"add\", \"update\", \"delete\"]\n"}});
  const Files update_c = {{"variables/c/flag.update.toml", "description = \"c\"\n"}};
  const Files update_b = {{"variables/b/flag.update.toml", "description = \"b\"\n"}};
  const std::string denied = "governance denies update on variable.c/flag: the base grants no such operation";
  for (const std::vector<std::string>& order : {std::vector<std::string>{"../c", "../b"}, {"../b", "../c"}}) {
    const std::string first = order[0].substr(3);
    EXPECT_EQ(load_error(pkg("a-c-" + first, order, update_c)), denied) << first;
    EXPECT_EQ(load_error(pkg("a-b-" + first, order, update_b)).substr(0, 9), "loaded at") << first;
  }
  pkg("m", {"../c", "../b"});
  EXPECT_EQ(load_error(pkg("z-c", {"../m"}, update_c)), denied);
  EXPECT_EQ(load_error(pkg("z-b", {"../m"}, update_b)).substr(0, 9), "loaded at");
  const struct {
    std::string contract;
    std::string error;  // empty: loads
  } overlays[] = {
      {"[variable.\"c/flag\"]\nallowed_operations = [\"update\"]\n",
       "governance grant exceeds the inherited ceiling: variable.c/flag allows update but the base does not grant it"},
      {"[defaults]\nallowed_operations = [\"update\"]\n",
       "governance grant exceeds the inherited ceiling: [defaults] allows update but the base does not grant it as a "
       "default"},
      {"[variable.\"b/flag\"]\nallowed_operations = [\"update\"]\n", ""},
  };
  int i = 0;
  for (const auto& overlay : overlays) {
    const std::string error = load_error(pkg("g" + std::to_string(i++), {"../c", "../b"}, {{"governance.toml", overlay.contract}}));
    if (overlay.error.empty()) {
      EXPECT_EQ(error.substr(0, 9), "loaded at") << error;
    } else {
      EXPECT_EQ(error, overlay.error);
    }
  }
  EXPECT_EQ(temp_entries(), 0u);
}

// A catalog entry answers to the base that provided it as well as to the
// one that declared its catalog: a sibling's open contract over the schema
// does not open an entry a contract-less sibling brought, in either order,
// further up the chain, or under a middle package's own contract; nor can
// the entry's provider open it when the catalog's declarer keeps it closed.
TEST_F(Layered, ACatalogEntryAnswersToTheSiblingThatProvidedIt) {
  const std::string open = "[defaults]\nallowed_operations = [\"add\", \"update\", \"delete\"]\n";
  pkg("c", {}, {{"data/catalogs/plans/pro.toml", "price = 10\n"}});
  pkg("b", {}, {{"model/catalogs/plans.schema.json", "{}\n"},
                {"data/catalogs/plans/basic.toml", "price = 1\n"},
                {"governance.toml", open}});
  const Files update_pro = {{"data/catalogs/plans/pro.update.toml", "price = 0\n"}};
  const Files delete_pro = {{"data/catalogs/plans/pro.deleted.toml", ""}};
  const Files update_basic = {{"data/catalogs/plans/basic.update.toml", "price = 0\n"}};
  const Files add_new = {{"data/catalogs/plans/new.toml", "price = 5\n"}};
  const std::string update_denied = "governance denies update on catalog.plans: the base grants no such operation";
  const std::string delete_denied = "governance denies delete on catalog.plans: the base grants no such operation";
  auto loads = [](const std::string& error) { return error.substr(0, 9) == "loaded at"; };
  int i = 0;
  for (const std::vector<std::string>& order : {std::vector<std::string>{"../c", "../b"}, {"../b", "../c"}}) {
    SCOPED_TRACE(order[0]);
    EXPECT_EQ(load_error(pkg("a" + std::to_string(i++), order, update_pro)), update_denied);
    EXPECT_EQ(load_error(pkg("a" + std::to_string(i++), order, delete_pro)), delete_denied);
    EXPECT_PRED1(loads, load_error(pkg("a" + std::to_string(i++), order, update_basic)));
    EXPECT_PRED1(loads, load_error(pkg("a" + std::to_string(i++), order, add_new)));
  }
  pkg("m", {"../c", "../b"});
  pkg("m-own", {"../c", "../b"},
      {{"governance.toml", "[catalog.plans]\nallowed_operations = [\"add\", \"update\", \"delete\"]\n"}});
  for (const char* middle : {"../m", "../m-own"}) {
    SCOPED_TRACE(middle);
    EXPECT_EQ(load_error(pkg("z" + std::to_string(i++), {middle}, update_pro)), update_denied);
    EXPECT_EQ(load_error(pkg("z" + std::to_string(i++), {middle}, delete_pro)), delete_denied);
    EXPECT_PRED1(loads, load_error(pkg("z" + std::to_string(i++), {middle}, update_basic)));
  }

  // The other way round, the declarer without a contract keeps the entry
  // closed whatever its provider grants.
  pkg("c-open", {}, {{"data/catalogs/plans/pro.toml", "price = 10\n"}, {"governance.toml", open}});
  pkg("b-none", {}, {{"model/catalogs/plans.schema.json", "{}\n"}});
  EXPECT_EQ(load_error(pkg("y", {"../c-open", "../b-none"}, update_pro)), update_denied);
  EXPECT_EQ(temp_entries(), 0u);
}

// The names of a package's files and the bases its manifest names are the
// package's (an archive's members, a checkout's files): a load's failure
// quoting them escapes their controls and bidirectional formatting.
TEST_F(Layered, FailuresQuoteAPackagesNamesEscaped) {
  pkg("plain", {});
  const std::string hostile = "\x1b[2J\r\n\u202E";
  const std::string shown = "\\u{1b}[2J\\u{d}\\u{a}\\u{202e}";
  EXPECT_EQ(load_error(pkg("t0", {"../plain"}, {{"data/catalogs/x/" + hostile + ".update.toml", "a = 1\n"}})),
            "update has no catalog entry to update in the base packages: data/catalogs/x/" + shown + ".update.toml");
  EXPECT_EQ(load_error(pkg("t1", {"../plain\\u001b[2J\\r\\n\u202E"})),  // TOML escapes
            "failed to canonicalize package source " + (dir() / "t1/../plain").string() + shown +
                ": No such file or directory (os error 2)");
  EXPECT_EQ(temp_entries(), 0u);
}

// A middle package's own contract replaces its base's at the top of the
// tree, but never loosens it: whatever the middle grants, a package above
// changes the base's entities only as far as the base allows.
TEST_F(Layered, ABaseContractBindsEveryPackageAboveIt) {
  struct Route {
    const char* name;
    Files base;
    Files mid;
    Files refused;  // the top package's files
    std::string error;
    Files allowed;  // passes every contract
  };
  const Files catalog = {{"model/catalogs/c.schema.json", "{}"}, {"data/catalogs/c/p1.toml", "name = \"p\"\n"},
                         {"data/catalogs/c/q1.toml", "name = \"q\"\n"}};
  auto with = [](Files files, const Files& more) {
    files.insert(files.end(), more.begin(), more.end());
    return files;
  };
  const Route routes[] = {
      // The base declares only a catalog schema, so the middle's defaults
      // are not held to its ceiling.
      {"defaults over a catalog-only base",
       {{"model/catalogs/c.schema.json", "{}"}},
       {{"governance.toml", "[defaults]\nallowed_operations = [\"add\", \"update\", \"delete\"]\n"},
        {"model/catalogs/own.schema.json", "{}"}},
       {{"data/catalogs/c/x.toml", "name = \"x\"\n"}},
       "governance denies add on catalog.c: the base grants no such operation",
       {{"data/catalogs/own/x.toml", "name = \"x\"\n"}}},
      // An update policy without allowlist is not compared to the base's.
      {"policy restated without its allowlist",
       with(catalog, {{"governance.toml", "[catalog.c]\nallowed_operations = [\"update\"]\n"
                                          "update_policy = { allowed_entries = [\"p*\"] }\n"}}),
       {{"governance.toml", "[catalog.c]\nallowed_operations = [\"update\"]\nupdate_policy = {}\n"}},
       {{"data/catalogs/c/q1.update.toml", "name = \"r\"\n"}},
       "governance denies update of entry q1 on catalog.c",
       {{"data/catalogs/c/p1.update.toml", "name = \"r\"\n"}}},
      // The middle keeps the defaults and drops the gate that denies.
      {"gate denial dropped",
       {{"variables/v.toml", "type = \"integer\"\n"}, {"variables/w.toml", "type = \"integer\"\n"},
        {"governance.toml", "[defaults]\nallowed_operations = [\"update\"]\n[variable.v]\ndenied_operations = [\"update\"]\n"}},
       {{"governance.toml", "[defaults]\nallowed_operations = [\"update\"]\n"}},
       {{"variables/v.update.toml", "description = \"v\"\n"}},
       "governance denies update on variable.v: the base grants no such operation",
       {{"variables/w.update.toml", "description = \"w\"\n"}}},
      // A catalog the middle declares inside the base's takes none of the
      // base's entries out of the base's contract.
      {"nested catalog",
       {{"model/catalogs/a.schema.json", "{}"}, {"data/catalogs/a/b/e.toml", "name = \"e\"\n"},
        {"data/catalogs/a/b/x1.toml", "name = \"x\"\n"},
        {"governance.toml", "[catalog.a]\nallowed_operations = [\"update\"]\nupdate_policy = { allowed_entries = [\"b/x*\"] }\n"}},
       {{"model/catalogs/a/b.schema.json", "{}"},
        {"governance.toml", "[catalog.\"a/b\"]\nallowed_operations = [\"update\"]\n"}},
       {{"data/catalogs/a/b/e.update.toml", "name = \"f\"\n"}},
       "governance denies update of entry b/e on catalog.a",
       {{"data/catalogs/a/b/x1.update.toml", "name = \"y\"\n"}}},
  };
  for (const Route& route : routes) {
    const std::string at = route.name;
    pkg(at + "/base", {}, route.base);
    // The middle package loads: its contract passes its ceiling.
    EXPECT_EQ(load_error(pkg(at + "/mid", {"../base"}, route.mid)).substr(0, 9), "loaded at") << at;
    EXPECT_EQ(load_error(pkg(at + "/refused", {"../mid"}, route.refused)), route.error) << at;
    EXPECT_EQ(load_error(pkg(at + "/allowed", {"../mid"}, route.allowed)).substr(0, 9), "loaded at") << at;
  }
  EXPECT_EQ(temp_entries(), 0u);
}

// Each contract down the chain narrows a different thing: the base the
// entries, the middle the fields, the next one the operations. A change
// passes only what all of them allow; the nearest refusal is reported.
TEST_F(Layered, EveryContractDownTheChainNarrows) {
  pkg("b", {}, {{"model/catalogs/c.schema.json", "{}"}, {"data/catalogs/c/p1.toml", "name = \"p\"\nprice = 1\n"},
                {"data/catalogs/c/p2.toml", "name = \"p\"\n"}, {"data/catalogs/c/q1.toml", "name = \"q\"\n"},
                {"governance.toml", "[defaults]\nallowed_operations = [\"update\", \"delete\"]\n"
                                    "update_policy = { allowed_entries = [\"p*\"] }\n"}});
  pkg("m", {"../b"}, {{"governance.toml", "[defaults]\nallowed_operations = [\"update\", \"delete\"]\n"
                                          "update_policy = { denied_fields = [\"price\"] }\n"}});
  pkg("n", {"../m"}, {{"governance.toml", "[defaults]\nallowed_operations = [\"update\"]\n"}});
  const struct {
    Files files;
    std::string error;
  } cases[] = {
      {{{"data/catalogs/c/q1.update.toml", "name = \"r\"\n"}}, "governance denies update of entry q1 on catalog.c"},
      {{{"data/catalogs/c/p1.update.toml", "price = 2\n"}}, "governance denies update of field price on catalog.c"},
      {{{"data/catalogs/c/q1.update.toml", "price = 2\n"}}, "governance denies update of field price on catalog.c"},
      {{{"data/catalogs/c/p2.deleted.toml", ""}}, "governance denies delete on catalog.c: the base grants no such operation"},
  };
  int i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(load_error(pkg("t" + std::to_string(i++), {"../n"}, c.files)), c.error) << i;
  }
  auto loaded = load(pkg("ok", {"../n"}, {{"data/catalogs/c/p1.update.toml", "name = \"r\"\n"}}));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(slurp(loaded->staged.root / "data/catalogs/c/p1.toml"), "name = \"r\"\nprice = 1\n");
}

// A load cancelled at any point leaves nothing behind once the copy still
// running on the blocking pool has ended (it holds the composition until then).
TEST_F(Layered, CancelledLoadLeavesNothing) {
  Files files;
  for (int i = 0; i < 1500; ++i) files.emplace_back("data/catalogs/c/e" + std::to_string(i) + ".toml", "x = 1\n");
  pkg("base", {}, files);
  const std::string root = pkg("app", {"../base"});
  for (int delay_ms : {0, 2, 5, 10, 20}) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto handle = platform::runtime::spawn([root]() { return load::load_package_source(root, types::SourceOptions{}); },
                                           [done](auto) { done->set_value(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    handle.cancel();
    ASSERT_EQ(finished.wait_for(test_support::kPatience), std::future_status::ready);
    EXPECT_TRUE(proc_testing::eventually([&] { return temp_entries() == 0; })) << delay_ms;
  }
}

// ---------------------------------------------------------------- bounds

TEST_F(Layered, DepthOf32PackagesAndNoMore) {
  for (int i = 0; i < 33; ++i) {
    pkg("p" + std::to_string(i), i == 32 ? std::vector<std::string>{} : std::vector<std::string>{"../p" + std::to_string(i + 1)},
        {{"variables/v" + std::to_string(i) + ".toml", "type = \"integer\"\n"}});
  }
  auto loaded = load((dir() / "p1").string());
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->layers.size(), 32u);
  EXPECT_TRUE(fs::exists(loaded->staged.root / "variables/v32.toml"));
  EXPECT_EQ(load_error((dir() / "p0").string()), "package extends depth exceeded 32");
}

TEST_F(Layered, GraphOf256PackagesAndNoMore) {
  std::vector<std::string> bases;
  for (int i = 0; i < 256; ++i) {
    const std::string name = "b" + std::to_string(i);
    pkg(name, {});
    bases.push_back("../" + name);
  }
  bases.pop_back();
  auto loaded = load(pkg("fits", bases));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->layers.size(), 256u);
  // The 257th package is refused before it is staged: a missing directory
  // would fail differently.
  bases.push_back("../b255");
  bases.push_back("../missing");
  EXPECT_EQ(load_error(pkg("over", bases)), "package extends graph loads more than the limit of 256 packages");
  EXPECT_EQ(temp_entries(), 1u);
}

// Each level extends the next twice: without a bound this stages 2^31
// packages of a tiny tree.
TEST_F(Layered, DoublingGraphStopsEarly) {
  for (int i = 0; i < 32; ++i) {
    const std::string next = "../l" + std::to_string(i + 1);
    pkg("l" + std::to_string(i), i == 31 ? std::vector<std::string>{} : std::vector<std::string>{next, next});
  }
  EXPECT_EQ(load_error((dir() / "l0").string()), "package extends graph loads more than the limit of 256 packages");
  EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(Layered, Cycles) {
  const std::string self = pkg("self", {"."});
  const std::string key = fs::canonical(self).string();
  EXPECT_EQ(load_error(self), "package extends cycle detected: " + key + " -> " + key);
  pkg("a", {"../b"});
  pkg("b", {"../a"});
  const std::string a = fs::canonical(dir() / "a").string();
  EXPECT_EQ(load_error((dir() / "a").string()),
            "package extends cycle detected: " + a + " -> " + fs::canonical(dir() / "b").string() + " -> " + a);
  EXPECT_EQ(temp_entries(), 0u);
}

// ---------------------------------------------------------------- manifests

TEST_F(Layered, OnlyAnAbsentManifestMeansNoExtends) {
  pkg("base", {}, {{"variables/x.toml", "type = \"integer\"\n"}});
  fs::create_directories(dir() / "none");
  EXPECT_EQ(load_error(pkg("r0", {"../none"})).substr(0, 9), "loaded at");

  fs::create_directories(dir() / "fifo");
  ASSERT_EQ(::mkfifo((dir() / "fifo/vesnar-package.toml").c_str(), 0600), 0);
  EXPECT_EQ(load_error(pkg("r1", {"../fifo"})),
            "failed to read " + (dir() / "r1/../fifo/vesnar-package.toml").string() + ": not a regular file");

  fs::create_directories(dir() / "device");
  fs::create_symlink("/dev/zero", dir() / "device/vesnar-package.toml");
  EXPECT_EQ(load_error(pkg("r2", {"../device"})),
            "failed to read " + (dir() / "r2/../device/vesnar-package.toml").string() + ": path escapes package");

  fs::create_directories(dir() / "outside");
  fs::create_symlink(dir() / "base/vesnar-package.toml", dir() / "outside/vesnar-package.toml");
  EXPECT_EQ(load_error(pkg("r3", {"../outside"})),
            "failed to read " + (dir() / "r3/../outside/vesnar-package.toml").string() + ": path escapes package");

  // A link to a manifest inside the package is read.
  write("inside/real.toml", manifest({"../base"}));
  fs::create_symlink("real.toml", dir() / "inside/vesnar-package.toml");
  const fs::path inside = dir() / "inside";
  auto linked = testing::run_task([inside]() { return read_package_extends(inside); });
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_EQ(*linked, std::vector<std::string>{"../base"});

  write("dir-manifest/vesnar-package.toml/x", "");
  EXPECT_EQ(load_error(pkg("r5", {"../dir-manifest"})),
            "failed to read " + (dir() / "r5/../dir-manifest/vesnar-package.toml").string() + ": not a regular file");
  EXPECT_EQ(temp_entries(), 0u);
}

// ---------------------------------------------------------------- confined in a checkout

TEST_F(Layered, GitBaseStagedThenDeleted) {
  const std::string base = repo("base-repo", {{"vesnar-package.toml", manifest({})}, {"variables/g.toml", "type = \"integer\"\n"}});
  const std::string commit = git(dir() / "base-repo", {"rev-parse", "HEAD"});
  const std::string pinned = base + "#" + commit;
  auto loaded = load(pkg("app", {pinned, base + "#main"}));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(temp_entries(), 1u);  // only the composition
  ASSERT_EQ(loaded->layers.size(), 3u);
  EXPECT_EQ(loaded->layers[0].fingerprint, SourceFingerprint::git_commit(commit));
  EXPECT_TRUE(loaded->layers[0].immutable);
  EXPECT_FALSE(loaded->layers[1].immutable);
  EXPECT_FALSE(loaded->immutable);
  EXPECT_FALSE(loaded->fingerprint);  // the local package has none
  EXPECT_TRUE(fs::exists(loaded->staged.root / "variables/g.toml"));
  // The checkouts' repositories are not package content: two commits of one
  // repository do not clash on them.
  EXPECT_FALSE(fs::exists(loaded->staged.root / ".git"));
}

TEST_F(Layered, CheckoutConfinesRelativeExtendsThroughLinks) {
  pkg("outside", {}, {{"variables/secret.toml", "type = \"integer\"\n"}});
  const std::string outside = (dir() / "outside").string();
  struct Case {
    const char* name;
    Files files;
    std::vector<std::pair<std::string, std::string>> links;
    std::string error;  // "{clone}" stands for the checkout's canonical root
  };
  const Case cases[] = {
      {"committed link out", {{"vesnar-package.toml", manifest({"escape"})}}, {{"escape", outside}},
       "relative package extends source escapes a staged package: escape"},
      {"link out below a confined base",
       {{"vesnar-package.toml", manifest({"mid"})}, {"mid/vesnar-package.toml", manifest({"out"})}},
       {{"mid/out", outside}}, "relative package extends source escapes a staged package: out"},
      {"relative link out of the checkout", {{"vesnar-package.toml", manifest({"up"})}}, {{"up", "../../.."}},
       "relative package extends source escapes a staged package: up"},
      {"link to an ancestor in the checkout",
       {{"vesnar-package.toml", manifest({"app"})}, {"app/vesnar-package.toml", manifest({"up"})}}, {{"app/up", ".."}},
       "package extends cycle detected: {clone}/app -> {clone} -> {clone}/app"},
      // A link that stays inside passes the check, but the package's own
      // tree then holds a link, and a layer may hold none.
      {"link inside the checkout",
       {{"vesnar-package.toml", manifest({"shared"})}, {"common/vesnar-package.toml", manifest({})}},
       {{"shared", "common"}}, "package source contains unsupported entry type: {clone}/shared"},
      {"dangling link", {{"vesnar-package.toml", manifest({"gone"})}}, {{"gone", "nowhere"}},
       "failed to canonicalize package source {clone}/gone: No such file or directory (os error 2)"},
      {"file address", {{"vesnar-package.toml", manifest({"file://" + outside})}}, {},
       "package extends source escapes a staged package: file://" + outside},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string address = repo("repo" + std::to_string(i++), c.files, c.links);
    auto loaded = load(address);
    ASSERT_FALSE(loaded) << c.name;
    std::string expected = c.error;
    if (expected.find("{clone}") != std::string::npos) {
      // The checkout is gone with the failure; its place is known from the message.
      const std::string& got = loaded.error().message;
      const std::size_t at = expected.find("{clone}");
      const std::size_t end = got.find("/clone", at);
      ASSERT_NE(end, std::string::npos) << c.name << ": " << got;
      const std::string clone = got.substr(at, end + 6 - at);
      EXPECT_EQ(clone.rfind(fs::canonical(tmp()).string(), 0), 0u) << got;
      for (std::size_t p; (p = expected.find("{clone}")) != std::string::npos;) expected.replace(p, 7, clone);
    }
    EXPECT_EQ(loaded.error().message, expected) << c.name;
  }
  EXPECT_EQ(temp_entries(), 0u);

  // Inside the checkout, relative extends load.
  auto inside = load(repo("good", {{"vesnar-package.toml", manifest({"common/base"})},
                                   {"common/base/vesnar-package.toml", manifest({})},
                                   {"common/base/variables/c.toml", "type = \"integer\"\n"}}));
  ASSERT_TRUE(inside) << inside.error().message;
  EXPECT_TRUE(fs::exists(inside->staged.root / "variables/c.toml"));
}

// ---------------------------------------------------------------- confined in an archive

class LayeredArchive : public testing::Scratch {
 protected:
  static void SetUpTestSuite() {
    test_support::clear_proxy_variables();
    std::string pattern = (fs::temp_directory_path() / "vesnar-layered-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    suite_dir_ = pattern;
    fs::create_directories(suite_dir_ / "files");
    test_support::make_test_ca(suite_dir_);
    test_support::make_server_cert(suite_dir_, "server", "IP:127.0.0.1");
    server_.start(suite_dir_ / "server.pem", suite_dir_ / "server.key", suite_dir_ / "files");
  }
  static void TearDownTestSuite() {
    server_.stop();
    std::error_code ignored;
    fs::remove_all(suite_dir_, ignored);
  }

  // Serves the files as a gzip-compressed tar at /files/<name>; the URL and
  // the archive's bytes.
  static std::pair<std::string, std::string> serve(const std::string& name, const Files& files) {
    test_support::TarBuilder tar;
    for (const auto& [path, text] : files) tar.file(path, text);
    const std::string bytes = test_support::gzip(tar.end().bytes());
    std::ofstream(suite_dir_ / "files" / name, std::ios::binary | std::ios::trunc) << bytes;
    return {server_.origin() + "/files/" + name, bytes};
  }

  error::Result<LoadedPackageSource> load(const std::string& source) {
    types::SourceOptions options;
    options.ca_bundle = suite_dir_ / "ca.pem";
    return testing::run_task([source, options]() { return load::load_package_source(source, options); });
  }

  static inline fs::path suite_dir_;
  static inline test_support::HttpsServer server_;
};

TEST_F(LayeredArchive, RelativeExtendsStayInsideTheArchive) {
  const auto [inside, inside_bytes] =
      serve("inside.tgz", {{"vesnar-package.toml", manifest({"common/base"})},
                           {"common/base/vesnar-package.toml", manifest({})},
                           {"common/base/variables/c.toml", "type = \"integer\"\n"}});
  auto loaded = load(inside);
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->layers.size(), 2u);
  EXPECT_TRUE(loaded->layers[0].source.ends_with("/extract/common/base")) << loaded->layers[0].source;
  EXPECT_EQ(loaded->layers[1].source, inside);
  EXPECT_FALSE(loaded->fingerprint);  // the base directory has none
  EXPECT_TRUE(fs::exists(loaded->staged.root / "variables/c.toml"));

  for (const std::string text : {"../base", "/etc", "common/../../x"}) {
    const auto [url, bytes] = serve("escape.tgz", {{"vesnar-package.toml", manifest({text})}});
    auto escaped = load(url);
    ASSERT_FALSE(escaped) << text;
    EXPECT_EQ(escaped.error().message, "relative package extends source escapes a staged package: " + text);
  }
  const auto [git_file, unused] = serve("git.tgz", {{"vesnar-package.toml", manifest({"git+file:///srv/repo"})}});
  EXPECT_EQ(load(git_file).error().message, "package extends source escapes a staged package: git+file:///srv/repo");

  // Another archive is allowed; both have fingerprints, so the package has one.
  const auto [other, other_bytes] = serve("other.tgz", {{"vesnar-package.toml", manifest({})}, {"variables/o.toml", "x = 1\n"}});
  const auto [top, top_bytes] = serve("top.tgz", {{"vesnar-package.toml", manifest({other})}});
  auto both = load(top);
  ASSERT_TRUE(both) << both.error().message;
  ASSERT_TRUE(both->fingerprint);
  const auto* layers = std::get_if<SourceFingerprint::PackageLayers>(&both->fingerprint->kind);
  ASSERT_NE(layers, nullptr);
  ASSERT_EQ(layers->layers.size(), 2u);
  EXPECT_EQ(layers->layers[0], both->layers[0].fingerprint.value());
  EXPECT_EQ(layers->layers[1], both->layers[1].fingerprint.value());
  EXPECT_NE(layers->layers[0], layers->layers[1]);
  loaded = error::fail("");
  both = error::fail("");
  EXPECT_EQ(temp_entries(), 0u);
}

// A base fetched from an archive brings its own file names into the composed
// tree: the lint run over it quotes them escaped, and locates at the real
// paths.
TEST_F(LayeredArchive, LintQuotesABaseArchivesFileNamesEscaped) {
  const std::string hostile = "\x1b[31m\r\n\u202E";
  const std::string shown = "\\u{1b}[31m\\u{d}\\u{a}\\u{202e}";
  const auto [base, base_bytes] =
      serve("hostile-base.tgz", {{"vesnar-package.toml", manifest({})},
                                 {"variables/a" + hostile + ".toml",
                                  "schema_version = 1\ntype = \"string\"\n[resolve]\ndefault = \"a\"\n"},
                                 {"lists/b" + hostile + ".toml", "members = = 1\n"}});
  const auto [top, top_bytes] = serve("hostile-top.tgz", {{"vesnar-package.toml", manifest({base})}});
  auto loaded = load(top);
  ASSERT_TRUE(loaded) << loaded.error().message;
  const fs::path root = loaded->staged.root;
  auto linted = testing::run_task(
      [root]() { return lint::lint_package_snapshot(lint::input::LintInput{root, {}}); });
  ASSERT_TRUE(linted) << linted.error().message;
  const auto& found = linted->lint.diagnostics;
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].location.path, "lists/b" + hostile + ".toml");
  EXPECT_TRUE(found[0].message.starts_with("failed to parse lists/b" + shown + ".toml: ")) << found[0].message;
  EXPECT_EQ(found[1].location.path, "variables/a" + hostile + ".toml");
  EXPECT_EQ(found[1].message, "variable id must be snake_case: a" + shown);
  loaded = error::fail("");
}

}  // namespace
}  // namespace vesnar::source::layer::graph
