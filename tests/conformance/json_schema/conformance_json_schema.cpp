// JSON-Schema-Test-Suite runner for platform/json_schema.
//
// Usage: conformance_json_schema [draft-folder] [remotes-folder] [--all-optional]
//                                [--exclusions FILE] [--verbose]
//   draft-folder    default ../shared/testdata/json-schema-test-suite/tests/draft2020-12
//   remotes-folder  default <draft-folder>/../../remotes
//
// Runs every file at the top of the draft folder (format as an annotation)
// and optional/format/*.json (format as an assertion); --all-optional adds
// the other optional files. The draft comes from the folder's name
// ("draft2020-12", "draft2019-09", "draft7", "draft6", "draft4") unless a
// schema names its own "$schema". Every file under the remotes folder is
// registered in advance under http://localhost:1234/<path>; nothing is
// fetched. A case passes when is_valid gives the expected answer and
// first_error/errors agree with it. Cases in the exclusion list (one per
// line: file | group | test | reason, "*" for a whole group) are reported
// apart. Prints each failure, then `N passed, N failed`; exits 1 when a case
// outside the list fails, 77 when the corpus is absent.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_schema/json_schema.h"

namespace fs = std::filesystem;
namespace js = vesnar::platform::json_schema;
using nlohmann::json;

namespace {

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string trim(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

struct Exclusion {
  std::string file, group, test, reason;
  mutable bool used = false;
};

std::vector<Exclusion> read_exclusions(const fs::path& path) {
  std::vector<Exclusion> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
      auto bar = line.find(" | ", start);
      if (bar == std::string::npos) break;
      parts.push_back(trim(line.substr(start, bar - start)));
      start = bar + 3;
    }
    parts.push_back(trim(line.substr(start)));
    if (parts.size() != 4 || parts[3].empty()) {
      std::fprintf(stderr, "exclusion without file | group | test | reason: %s\n", line.c_str());
      continue;
    }
    out.push_back(Exclusion{parts[0], parts[1], parts[2], parts[3]});
  }
  return out;
}

const Exclusion* excluded(const std::vector<Exclusion>& list, const std::string& file, const std::string& group,
                          const std::string& test) {
  for (const auto& e : list) {
    if (e.file == file && (e.group == "*" || e.group == group) && (e.test == "*" || e.test == test)) return &e;
  }
  return nullptr;
}

js::Draft draft_of_folder(const std::string& name) {
  if (name == "draft4") return js::Draft::k4;
  if (name == "draft6") return js::Draft::k6;
  if (name == "draft7") return js::Draft::k7;
  if (name == "draft2019-09") return js::Draft::k2019_09;
  return js::Draft::k2020_12;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  bool all_optional = false;
  bool verbose = false;
  fs::path exclusions_path = fs::path(VESNAR_SOURCE_DIR) / "tests/conformance/json_schema/exclusions.txt";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--all-optional") {
      all_optional = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--exclusions" && i + 1 < argc) {
      exclusions_path = argv[++i];
    } else {
      positional.push_back(arg);
    }
  }
  fs::path folder = positional.size() > 0 && !positional[0].empty()
                        ? fs::path(positional[0])
                        : fs::path(VESNAR_TESTDATA_DIR) / "json-schema-test-suite/tests/draft2020-12";
  folder = folder.lexically_normal();
  if (folder.filename().empty()) folder = folder.parent_path();
  fs::path remotes = positional.size() > 1 && !positional[1].empty() ? fs::path(positional[1])
                                                                     : folder.parent_path().parent_path() / "remotes";
  if (!fs::is_directory(folder)) {
    std::printf("json-schema-test-suite not found at %s: skipped\n", folder.c_str());
    return 77;
  }
  const std::string folder_name = folder.filename().string();
  const js::Draft draft = draft_of_folder(folder_name);
  const auto exclusions = read_exclusions(exclusions_path);

  js::Options base;
  base.set_default_draft(draft);
  if (fs::is_directory(remotes)) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(remotes)) {
      if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      json doc = json::parse(read_bytes(file), nullptr, false);
      if (doc.is_discarded()) continue;
      auto resource = js::Resource::make(std::move(doc));
      if (!resource) continue;  // a draft this validator does not know
      std::string rel = fs::relative(file, remotes).generic_string();
      base.add_resource("http://localhost:1234/" + rel, std::move(*resource));
    }
  } else {
    std::printf("note: no remotes folder at %s\n", remotes.c_str());
  }

  std::vector<std::pair<fs::path, bool>> files;  // path, format assertions
  auto add_folder = [&](const fs::path& dir, bool formats) {
    if (!fs::is_directory(dir)) return;
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file() && entry.path().extension() == ".json") found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    for (auto& f : found) files.emplace_back(f, formats);
  };
  add_folder(folder, false);
  if (all_optional) add_folder(folder / "optional", false);
  add_folder(folder / "optional" / "format", true);

  std::size_t passed = 0, failed = 0, skipped = 0, excluded_passing = 0;
  for (const auto& [path, formats] : files) {
    std::string rel = folder_name + "/" + fs::relative(path, folder).generic_string();
    json groups = json::parse(read_bytes(path), nullptr, false);
    if (!groups.is_array()) {
      std::printf("FAIL %s: not a test file\n", rel.c_str());
      ++failed;
      continue;
    }
    js::Options options = base;
    options.set_assert_formats(formats);
    for (const auto& group : groups) {
      std::string group_name = group.value("description", "");
      auto validator = js::Validator::build(group.at("schema"), options);
      for (const auto& test : group.at("tests")) {
        std::string test_name = test.value("description", "");
        bool expected = test.at("valid").get<bool>();
        std::string problem;
        if (!validator) {
          problem = "build failed: " + validator.error().display();
        } else {
          const json& data = test.at("data");
          bool valid = (*validator)->is_valid(data);
          auto first = (*validator)->first_error(data);
          auto all = (*validator)->errors(data);
          if (valid != expected) {
            problem = fmt::format("expected {}, got {}", expected ? "valid" : "invalid", valid ? "valid" : "invalid");
            if (first) problem += " (" + first->display() + ")";
          } else if (valid != !first.has_value() || valid != all.empty()) {
            problem = fmt::format("is_valid says {}, but first_error/errors disagree", valid ? "valid" : "invalid");
          }
        }
        const Exclusion* ex = excluded(exclusions, rel, group_name, test_name);
        if (ex) {
          ex->used = true;
          ++skipped;
          if (problem.empty()) {
            ++excluded_passing;
            if (verbose) std::printf("note: excluded case passes: %s | %s | %s\n", rel.c_str(), group_name.c_str(),
                                     test_name.c_str());
          }
          continue;
        }
        if (problem.empty()) {
          ++passed;
        } else {
          ++failed;
          std::printf("FAIL %s | %s | %s: %s\n", rel.c_str(), group_name.c_str(), test_name.c_str(), problem.c_str());
        }
      }
    }
  }
  std::printf("%zu excluded (%zu of them pass)\n", skipped, excluded_passing);
  std::printf("%zu passed, %zu failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
