// source::layer::compose: the layer walk and the overlay files.
#include "platform/text/path_text.h"
#include "source/layer/compose.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lint/source/path.h"
#include "platform/text/utf8.h"
#include "platform/toml/parser.h"
#include "platform/toml/writer.h"
#include "source/blocking.h"
#include "source/layer/files.h"
#include "source/path.h"

// GCC 12 inlines Asio's coroutine frame allocator here and then mistakes its
// matching aligned allocation and sized delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vesnar::source::layer::compose {

namespace fs = std::filesystem;
namespace toml = platform::toml;

namespace {

using platform::text::path_for_message;

// Lays one layer over a composition directory that may already hold the layers below it.
// copy_package_layer moves the work to the blocking pool, where copy_package_layer_sync walks the
// layer with a stack of frames and handle_entry settles each entry. Regular files go to
// compose_package_layer_file, which picks a plain copy or one of the change handlers by path and
// name ending; those handlers edit the file already in the composition, so lower layers must be
// copied first. Variable records gather in one map during the walk and reach the provenance file
// only after the whole walk has succeeded.
constexpr std::string_view kManifest = "vesnar-package.toml";
constexpr std::string_view kDeleted = ".deleted.toml";
constexpr std::string_view kUpdate = ".update.toml";
constexpr std::string_view kToml = ".toml";

std::string io_text(const std::error_code& ec) { return lint::source::path::os_error_text(ec.value()); }

// A path below the layer root as messages quote it.
std::string relative_for_message(const fs::path& relative) { return path_for_message(relative.generic_string()); }

// The type of the entry itself (a link is not followed); a vanished entry
// is an error like any other.
std::expected<fs::file_type, std::string> own_type(const fs::path& p) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(p, ec);
  if (ec) return std::unexpected(io_text(ec));
  // A not_found status that comes without an error code still needs a reason for the message, so
  // ENOENT supplies the text.
  if (status.type() == fs::file_type::not_found) return std::unexpected(lint::source::path::os_error_text(ENOENT));
  return status.type();
}

// False for a link, even one that leads to a regular file, and for a path that is missing or
// cannot be inspected. Callers therefore treat "absent" and "not a plain file" alike.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular && !ec;
}

// `name` (raw bytes) without `ending`.
std::string stem_of(const std::string& name, std::string_view ending) {
  // The name must end in `ending`, which callers test first; on a shorter name the subtraction
  // would wrap. "limit.update.toml" has 17 bytes and ".update.toml" 12, so the first 5, "limit",
  // are kept.
  return name.substr(0, name.size() - ending.size());
}

// Used inside failure messages, so a value that cannot be written inline gets a placeholder and
// the original failure is still reported.
std::string member_text(const toml::Value& member) {
  auto text = toml::write_inline_value(member);
  return text ? std::move(*text) : std::string("<value>");
}

// One directory of the walk: its entries sorted by name bytes, and the next
// one to handle.
struct Frame {
  fs::path source;
  fs::path destination;
  // Path below the layer root, empty for the root frame; handle_entry recognises the top level by
  // that.
  fs::path relative;
  std::vector<fs::path> names;
  // Index into `names`; the frame is finished when it equals the size.
  std::size_t next = 0;
};

// Checks the source, makes the destination directory and lists the entries in one go, so a
// directory's names are fixed before any of its files is composed.
error::Result<Frame> open_frame(fs::path source, fs::path destination, fs::path relative) {
  std::error_code ec;
  // Follows links, which matters for the layer root alone: a nested directory gets here only after
  // own_type has found it to be a real directory.
  const fs::file_status status = fs::status(source, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    const std::string text = ec ? io_text(ec) : lint::source::path::os_error_text(ENOENT);
    return error::failf("failed to inspect package source {}: {}", path_for_message(source), text);
  }
  if (status.type() != fs::file_type::directory) {
    return error::failf("package source is not a directory: {}", path_for_message(source));
  }
  ec = path::create_copy_directory(destination);
  if (ec) return error::failf("failed to create package projection {}: {}", path_for_message(destination), io_text(ec));
  // The three parameters are moved from here on, so later lines must use the frame's copies.
  Frame frame{std::move(source), std::move(destination), std::move(relative), {}, 0};
  fs::directory_iterator it(frame.source, ec);
  if (ec) return error::failf("failed to read package source {}: {}", path_for_message(frame.source), io_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    frame.names.push_back(it->path().filename());
    if (ec) break;
  }
  // An iterator that fails to advance becomes the end iterator and leaves the loop as if the
  // listing were complete; this test keeps a partial listing from passing.
  if (ec) return error::failf("failed to read package source entry: {}", io_text(ec));
  // Byte order makes the walk, and so the first failure reported, independent of the order the
  // file system lists entries in. It also fixes the order within an entry: "a.deleted.toml", then
  // "a.toml", then "a.update.toml".
  std::sort(frame.names.begin(), frame.names.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return frame;
}

// One entry of a frame: a regular file is composed at once, a directory is
// returned to be walked next.
error::Result<std::optional<Frame>> handle_entry(const Frame& frame, const fs::path& name, bool overlay,
                                                 provenance::LayerProvenance& records,
                                                 const provenance::SiblingBases* siblings) {
  if (frame.relative.empty()) {
    // Applies at the top level only; an entry of the same name deeper down is handled like its
    // neighbours.
    if ((!overlay && name.native() == kManifest) || is_layer_metadata(name)) return std::nullopt;
  }
  const fs::path source = frame.source / name;
  const fs::path destination = frame.destination / name;
  const fs::path relative = frame.relative / name;
  auto type = own_type(source);
  if (!type) {
    return error::failf("failed to inspect package source entry {}: {}", path_for_message(source), type.error());
  }
  std::error_code ec;
  switch (*type) {
    case fs::file_type::regular: {
      // Siblings are asked first: a directory a sibling holds is theirs, not
      // this base's to replace.
      if (siblings) {
        auto admitted = siblings->admit(relative, source, destination);
        if (!admitted) return std::unexpected(std::move(admitted.error()));
        // Returns before the destination is touched, so whatever lies there stays and no record is
        // made.
        if (*admitted == provenance::Admission::Skip) return std::nullopt;
      }
      if (fs::symlink_status(destination, ec).type() == fs::file_type::directory) {
        // A file cannot be written where a directory stands, so the whole projected tree at that
        // path goes first.
        fs::remove_all(destination, ec);
        if (ec) {
          return error::failf("failed to replace projected package directory {}: {}", path_for_message(destination),
                              io_text(ec));
        }
      }
      if (auto composed = compose_package_layer_file(source, frame.destination, relative, records); !composed) {
        return std::unexpected(std::move(composed.error()));
      }
      return std::nullopt;
    }
    case fs::file_type::directory: {
      if (siblings) {
        auto admitted = siblings->admit_directory(relative, destination);
        if (!admitted) return std::unexpected(std::move(admitted.error()));
      }
      // The file has to go before open_frame, which creates a directory at this same path.
      if (fs::symlink_status(destination, ec).type() == fs::file_type::regular) {
        fs::remove(destination, ec);
        if (ec) {
          return error::failf("failed to replace projected package file {}: {}", path_for_message(destination),
                              io_text(ec));
        }
      }
      auto child = open_frame(source, destination, relative);
      if (!child) return std::unexpected(std::move(child.error()));
      // The caller pushes this frame; nothing inside the directory has been handled yet.
      return std::optional<Frame>(std::move(*child));
    }
    default:
      return error::failf("package source contains unsupported entry type: {}", path_for_message(source));
  }
}

error::Result<void> copy_plain_file(const fs::path& source, const fs::path& destination, const fs::path& relative,
                                    provenance::LayerProvenance& records) {
  if (auto copied = files::copy_regular_file(source, destination); !copied) {
    return error::failf("failed to copy package source entry {}: {}", path_for_message(source), copied.error());
  }
  // Recorded only once the copy has succeeded. Paths that give no variable id, such as those
  // outside variables/, leave no record.
  if (auto id = variable_id_for_relative(relative)) records.record(*id);
  return {};
}

error::Result<void> delete_catalog_entry(const fs::path& source, const fs::path& destination_dir,
                                         const fs::path& relative, const std::string& stem) {
  // The lossy text is for messages; the paths below are built from the raw stem, so a name that is
  // not UTF-8 still finds its own target.
  const std::string entry = platform::text::decode_lossy(stem);
  // "a.deleted.toml" sorts before "a.toml", so without this check the marker would remove the base
  // entry and the layer's own file would then take its place unnoticed.
  if (auto rejected = reject_same_layer_entry(source, entry, "a deleted marker"); !rejected) return rejected;
  std::error_code ec;
  // An update entry of whatever type counts here, a link or directory included. The marker is
  // handled before the update, which would otherwise fail later with the less telling message that
  // it has no entry to update.
  if (fs::exists(fs::symlink_status(source.parent_path() / (stem + std::string(kUpdate)), ec))) {
    return error::failf(
        "package both declares an update and a deleted marker for catalog entry {}; updating and removing it are "
        "contradictory",
        entry);
  }
  const fs::path target = destination_dir / (stem + std::string(kToml));
  if (!is_regular(target)) {
    return error::failf("deleted marker has no catalog entry to remove in the base packages: {}",
                        relative_for_message(relative));
  }
  fs::remove(target, ec);
  if (ec) return error::failf("failed to remove deleted catalog entry {}: {}", path_for_message(target), io_text(ec));
  return {};
}

error::Result<void> update_catalog_entry(const fs::path& source, const fs::path& destination_dir,
                                         const fs::path& relative, const std::string& stem) {
  // "a.toml" sorts before "a.update.toml", so by now the layer's own file would already be the
  // target and the update would merge into it instead of a base entry.
  if (auto rejected = reject_same_layer_entry(source, platform::text::decode_lossy(stem), "an update"); !rejected) {
    return rejected;
  }
  const fs::path target = destination_dir / (stem + std::string(kToml));
  if (!is_regular(target)) {
    return error::failf("update has no catalog entry to update in the base packages: {}",
                        relative_for_message(relative));
  }
  auto base = read_layer_toml(target);
  if (!base) return std::unexpected(std::move(base.error()));
  auto update = read_layer_toml(source);
  if (!update) return std::unexpected(std::move(update.error()));
  // The merge happens in memory; the target is rewritten only after both files have been read and
  // parsed.
  deep_merge_toml(*base, *update);
  return write_layer_toml(target, *base);
}

error::Result<void> update_variable(const fs::path& source, const fs::path& destination_dir,
                                    const fs::path& relative, const std::string& stem,
                                    provenance::LayerProvenance& records) {
  // Stays empty when the path yields no id, as for "variables/.update.toml"; messages then show an
  // empty id and nothing is recorded.
  const std::string id = variable_id_for_relative(relative).value_or("");
  const std::string declaration = stem + std::string(kToml);
  // The layer's own declaration is handled first in name order and would pass for a base variable
  // below, so the layer's source directory is checked rather than the composition.
  if (is_regular(source.parent_path() / declaration)) {
    return error::failf("package both provides variable {} and declares an update for it", id);
  }
  const fs::path target = destination_dir / declaration;
  if (!is_regular(target)) {
    return error::failf("variable update has no base variable to update in the base packages: {}",
                        relative_for_message(relative));
  }
  auto update = read_layer_toml(source);
  if (!update) return std::unexpected(std::move(update.error()));
  const toml::Table* fields = update->as_table();
  if (!fields) return error::failf("variable update is not a TOML table: {}", relative_for_message(relative));
  for (const auto& [key, value] : *fields) {
    // All keys are checked before the base is read, so one forbidden key rejects the update with
    // the target unchanged.
    if (key != "resolve" && key != "description") {
      return error::failf(
          "a variable update may only update [resolve] and description; {} declares {}, which stays with the base",
          relative_for_message(relative), key);
    }
  }
  auto base = read_layer_toml(target);
  if (!base) return std::unexpected(std::move(base.error()));
  if (toml::Table* declared = base->as_table()) {
    // Each value is replaced whole, unlike the deep merge of catalog entries: if the base's
    // [resolve] holds a and b and the update's holds only a, b is gone afterwards.
    for (const auto& [key, value] : *fields) declared->insert_or_assign(key, value);
  }
  if (auto written = write_layer_toml(target, *base); !written) return written;
  // The layer that sets how a variable resolves takes the credit for it.
  if (fields->contains("resolve") && !id.empty()) records.record(id);
  return {};
}

// Where each member of a list sits, by value, so that a merge looks a member
// up without scanning the list: long lists merge in linear time. Positions
// in a bucket stay ascending, so the earliest equal member is found first.
// A member holding a nan equals nothing: it is neither indexed nor looked
// for, so any number of them costs no more than other members.
class MemberPositions {
 public:
  // Keeps a reference to the array, which must outlive the index. Appending is fine because
  // positions, not addresses, are stored; erasing or reordering members would make the positions
  // wrong.
  explicit MemberPositions(const toml::Array& members) : members_(members) {
    buckets_.reserve(members.size());
    for (std::size_t p = 0; p < members.size(); ++p) insert(p);
  }

  // Indexes the member at `position`, which follows every indexed one.
  void insert(std::size_t position) {
    const toml::Value& member = members_[position];
    if (!toml::equals_nothing(member)) buckets_[toml::hash_value(member)].positions.push_back(position);
  }

  bool contains(const toml::Value& member) const {
    if (toml::equals_nothing(member)) return false;
    const auto found = buckets_.find(toml::hash_value(member));
    if (found == buckets_.end()) return false;
    const Bucket& bucket = found->second;
    for (std::size_t i = bucket.start; i < bucket.positions.size(); ++i) {
      // Unequal members may share a hash and so a bucket, which is why the value itself is
      // compared.
      if (members_[bucket.positions[i]] == member) return true;
    }
    return false;
  }

  // Forgets the earliest indexed position equal to `member`; none when there is none.
  std::optional<std::size_t> remove_first(const toml::Value& member) {
    if (toml::equals_nothing(member)) return std::nullopt;
    const auto found = buckets_.find(toml::hash_value(member));
    if (found == buckets_.end()) return std::nullopt;
    Bucket& bucket = found->second;
    // For ["a", "b", "a"] the positions of "a" are 0 and 2: the first call returns 0, the second
    // 2, and a third finds none.
    for (std::size_t i = bucket.start; i < bucket.positions.size(); ++i) {
      const std::size_t position = bucket.positions[i];
      if (!(members_[position] == member)) continue;
      // Repeated members leave from the front of their bucket, in constant time.
      if (i == bucket.start) {
        ++bucket.start;
      } else {
        // Reached only when unequal members share the bucket, since otherwise the front one
        // matches. Erasing keeps the remaining positions in ascending order.
        bucket.positions.erase(bucket.positions.begin() + static_cast<std::ptrdiff_t>(i));
      }
      return position;
    }
    return std::nullopt;
  }

 private:
  struct Bucket {
    std::vector<std::size_t> positions;
    // Positions before this index have been forgotten by remove_first; both lookups begin here.
    std::size_t start = 0;
  };
  const toml::Array& members_;
  std::unordered_map<std::size_t, Bucket> buckets_;
};

}  // namespace

// Additions are made in place before deletions are checked, so a failure can leave `list` partly
// changed. Callers must discard it then, as update_list does by returning before it writes.
error::Result<void> merge_list_members(toml::Table& list, const toml::Table& update, const std::string& where) {
  const toml::Value* members = update.contains("members") ? &update.find("members")->second : nullptr;
  const toml::Array* added = members ? members->as_array() : nullptr;
  const toml::Value* deleted_value = update.contains("deleted") ? &update.find("deleted")->second : nullptr;
  const toml::Array* deleted = deleted_value ? deleted_value->as_array() : nullptr;
  if (deleted_value && !deleted) return error::failf("deleted list members must be an array: {}", where);

  auto base_members = list.find("members");
  toml::Array* current = base_members != list.end() ? base_members->second.as_array() : nullptr;
  if (!current) {
    if (deleted) return error::failf("deleted list members have no member set to remove in the base packages: {}", where);
    // Copied without looking for repeats, whereas members added to an existing array are checked
    // one by one.
    if (members) list.insert_or_assign("members", *members);
    return {};
  }
  MemberPositions held(*current);
  if (added) {
    for (const toml::Value& member : *added) {
      if (held.contains(member)) continue;
      current->push_back(member);
      // Indexing right after the append also catches repeats within the update: ["a", "b"] with
      // members ["b", "c", "c"] becomes ["a", "b", "c"]. A member holding a nan is never found, so
      // it is appended each time.
      held.insert(current->size() - 1);
    }
  }
  if (!deleted) return {};
  std::optional<MemberPositions> adding;
  // Indexes the update's own members, not the merged list, so a member named in both arrays is
  // refused even if the base already held it.
  if (added) adding.emplace(*added);
  // Marking instead of erasing keeps every position in `held` valid while deletions go on.
  std::vector<bool> removed(current->size(), false);
  for (const toml::Value& member : *deleted) {
    if (adding && adding->contains(member)) {
      return error::failf("package both adds list member {} and deletes it: {}", member_text(member), where);
    }
    // Each deleted member uses up one held member. From ["a", "b", "a"], deleting "a" once marks
    // position 0 and leaves ["b", "a"]; deleting it three times fails on the third. A member
    // holding a nan can never be deleted.
    const auto position = held.remove_first(member);
    if (!position) {
      return error::failf("deleted list member is not in the base packages: {} ({})", member_text(member), where);
    }
    removed[*position] = true;
  }
  toml::Array kept;
  kept.reserve(current->size());
  for (std::size_t p = 0; p < current->size(); ++p) {
    if (!removed[p]) kept.push_back(std::move((*current)[p]));
  }
  // Tested only when the update has a deleted array. Nothing has been moved out of the current
  // array if this fails, because a moved member would be in `kept`.
  if (kept.empty()) return error::failf("deleting these members leaves the list with no members: {}", where);
  *current = std::move(kept);
  return {};
}

namespace {

error::Result<void> update_list(const fs::path& source, const fs::path& destination_dir, const fs::path& relative,
                                const std::string& stem) {
  const std::string where = relative_for_message(relative);
  const fs::path target = destination_dir / (stem + std::string(kToml));
  // An empty stem would name the target ".toml", so it is refused as having no base list.
  if (stem.empty() || !platform::text::is_valid_utf8(stem) || !is_regular(target)) {
    return error::failf("list update has no base list to update: {}", where);
  }
  auto update = read_layer_toml(source);
  if (!update) return std::unexpected(std::move(update.error()));
  const toml::Table* changes = update->as_table();
  if (changes) {
    for (const auto& [key, value] : *changes) {
      if (key != "members" && key != "deleted" && key != "description") {
        return error::failf("a list update may only update members, deleted, and description; {} sets `{}`", where,
                            key);
      }
    }
  }
  auto base = read_layer_toml(target);
  if (!base) return std::unexpected(std::move(base.error()));
  if (toml::Table* list = base->as_table(); list && changes) {
    if (const toml::Value* description = changes->contains("description") ? &changes->find("description")->second
                                                                          : nullptr) {
      list->insert_or_assign("description", *description);
    }
    // A failure here returns before the write, so the new description set above does not reach the
    // file either.
    if (auto merged = merge_list_members(*list, *changes, where); !merged) return merged;
  }
  return write_layer_toml(target, *base);
}

std::string list_id_for_messages(std::span<const std::string> components, const fs::path& relative) {
  // Every component must be UTF-8 for the id to mean anything.
  std::size_t all = 0;
  for ([[maybe_unused]] const fs::path& c : relative) ++all;
  if (components.size() != all) return "";
  // Drops the leading "lists" component, then the ending: "lists/regions.toml" gives
  // "regions.toml" and then "regions". The empty case is split off because subspan(1) needs at
  // least one component.
  std::string id = components.empty() ? std::string() : provenance::joined_components(components.subspan(1));
  if (id.ends_with(kToml)) id.resize(id.size() - kToml.size());
  return id;
}

}  // namespace

// Looks at the name alone, by exact bytes; the limit to top-level entries is kept by handle_entry.
bool is_layer_metadata(const fs::path& name) {
  return name.native() == provenance::kProvenanceFile || name.native() == kGitDirectory;
}

std::string restated_variable_message(std::string_view id) {
  return fmt::format(
      "variable {0} is declared in the base packages; update it with variables/{0}.update.toml instead of restating "
      "the file",
      id);
}

std::string restated_list_message(std::string_view id) {
  return fmt::format(
      "list {0} is declared in the base packages; update it with lists/{0}.update.toml instead of restating the file",
      id);
}

asio::awaitable<error::Result<void>> copy_package_layer(std::string label, fs::path layer_root, fs::path composition,
                                                        std::shared_ptr<provenance::SiblingEntities> siblings,
                                                        bool overlay, std::shared_ptr<void> keep_alive) {
  // Owns all it uses by value, so a running job does not depend on the coroutine frame, which may
  // be destroyed first.
  struct Job {
    std::string label;
    fs::path layer_root;
    fs::path composition;
    std::shared_ptr<provenance::SiblingEntities> siblings;
    bool overlay;
    // Mutable so that the const call operator can release it.
    mutable std::shared_ptr<void> keep_alive;
    error::Result<void> operator()() const {
      auto result = copy_package_layer_sync(label, layer_root, composition, siblings, overlay);
      // Let go before the result is delivered, so that a failed load has
      // deleted the composition by the time it returns.
      keep_alive.reset();
      return result;
    }
  };
  auto pending = blocking::run(Job{std::move(label), std::move(layer_root), std::move(composition),
                                   std::move(siblings), overlay, std::move(keep_alive)});
  auto done = co_await std::move(pending);
  // Two results are nested: the outer one says whether the job delivered, the inner one, returned
  // below, whether the copy worked.
  if (!done) co_return error::failf("package source copy task failed: {}", done.error());
  co_return std::move(*done);
}

error::Result<void> copy_package_layer_sync(const std::string& label, const fs::path& layer_root,
                                            const fs::path& composition,
                                            std::shared_ptr<provenance::SiblingEntities> siblings, bool overlay) {
  provenance::ProvenanceMap records;
  // Handlers record through this object, which fills `records` during the walk.
  provenance::LayerProvenance layer(label, provenance::read_provenance(layer_root), records);
  std::optional<provenance::SiblingBases> sibling_bases;
  if (siblings) sibling_bases.emplace(label, std::move(siblings));
  // A null pointer makes handle_entry skip the sibling questions.
  const provenance::SiblingBases* admit = sibling_bases ? &*sibling_bases : nullptr;

  std::vector<Frame> stack;
  auto root = open_frame(layer_root, composition, fs::path());
  if (!root) return std::unexpected(std::move(root.error()));
  stack.push_back(std::move(*root));
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.names.size()) {
      stack.pop_back();
      continue;
    }
    // Advances before handling, so the entry is not visited again once the walk comes back from a
    // child directory.
    const fs::path& name = frame.names[frame.next++];
    auto child = handle_entry(frame, name, overlay, layer, admit);
    if (!child) return std::unexpected(std::move(child.error()));
    // Depth first, in name order, as a recursive walk would go.
    if (*child) stack.push_back(std::move(**child));
  }

  if (records.empty()) return {};
  provenance::ProvenanceMap merged = provenance::read_provenance(composition);
  // This layer's record replaces a lower layer's for the same id; ids it did not record keep their
  // earlier entry.
  for (auto& [id, from] : records) merged.insert_or_assign(id, std::move(from));
  return provenance::write_provenance(composition, merged);
}

error::Result<void> compose_package_layer_file(const fs::path& source, const fs::path& destination_dir,
                                               const fs::path& relative, provenance::LayerProvenance& records) {
  const std::string name = relative.filename().native();
  const fs::path destination = destination_dir / relative.filename();
  const std::vector<std::string> components = provenance::utf8_components(relative);
  const std::size_t n = components.size();

  // Four components are the least an entry can have: data, catalogs, the catalog and the file.
  // "data/catalogs/x.update.toml" has three and is copied as a plain file.
  if (n >= 4 && components[0] == "data" && components[1] == "catalogs") {
    if (name.ends_with(kDeleted)) return delete_catalog_entry(source, destination_dir, relative, stem_of(name, kDeleted));
    if (name.ends_with(kUpdate)) return update_catalog_entry(source, destination_dir, relative, stem_of(name, kUpdate));
  } else if (n >= 2 && components[0] == "variables") {
    // Tested before the plain ending, because ".update.toml" also ends in ".toml".
    if (name.ends_with(kUpdate)) return update_variable(source, destination_dir, relative, stem_of(name, kUpdate), records);
    if (name.ends_with(kToml) && is_regular(destination)) {
      // Identical bytes succeed without a copy or a new record, so the credit stays with the layer
      // that provided the variable earlier.
      if (provenance::file_identical(source, destination)) return {};
      return error::fail(restated_variable_message(variable_id_for_relative(relative).value_or("")));
    }
  } else if (n >= 2 && components[0] == "lists") {
    if (name.ends_with(kUpdate)) return update_list(source, destination_dir, relative, stem_of(name, kUpdate));
    if (name.ends_with(kToml) && is_regular(destination)) {
      if (provenance::file_identical(source, destination)) return {};
      return error::fail(restated_list_message(list_id_for_messages(components, relative)));
    }
  }
  return copy_plain_file(source, destination, relative, records);
}

// Reads both a layer's own update and the target in the composition, so the path in the message
// tells which of the two failed.
error::Result<toml::Value> read_layer_toml(const fs::path& path) {
  auto text = files::read_regular_text(path, files::Links::Refuse);
  if (!text) return error::failf("failed to read package source file {}: {}", path_for_message(path), text.error());
  auto document = toml::parse(*text);
  if (!document) {
    return error::failf("failed to parse package source file {}: {}", path_for_message(path),
                        document.error().display());
  }
  return std::move(*document);
}

error::Result<void> write_layer_toml(const fs::path& path, const toml::Value& value) {
  // The full text is produced before the file is opened, so a value that cannot be serialized
  // leaves the old file as it was.
  auto text = toml::write(value);
  if (!text) return error::failf("failed to serialize composed file: {}", text.error().message);
  if (auto written = files::write_file(path, *text); !written) {
    return error::failf("failed to write composed package file {}: {}", path_for_message(path), written.error());
  }
  return {};
}

void deep_merge_toml(toml::Value& base, const toml::Value& update) {
  toml::Table* into = base.as_table();
  const toml::Table* from = update.as_table();
  if (!into || !from) {
    base = update;
    return;
  }
  for (const auto& [key, value] : *from) {
    auto found = into->find(key);
    if (found == into->end()) {
      into->emplace(key, value);
    } else {
      // {a = 1, b = 2} updated with {b = 3, c = 4} becomes {a = 1, b = 3, c = 4}. Keys absent from
      // the update are kept, so an update cannot remove one.
      deep_merge_toml(found->second, value);
    }
  }
}

error::Result<void> reject_same_layer_entry(const fs::path& source, std::string_view entry_id, std::string_view what) {
  const std::string name = source.filename().native();
  if (!platform::text::is_valid_utf8(name)) return {};
  std::string stem;
  if (name.ends_with(kDeleted)) {
    stem = stem_of(name, kDeleted);
  } else if (name.ends_with(kUpdate)) {
    stem = stem_of(name, kUpdate);
  } else {
    return {};
  }
  // Only the stem of the file's own name decides the path; `entry_id` and `what` serve the
  // message.
  if (is_regular(source.parent_path() / (stem + std::string(kToml)))) {
    return error::failf("package both provides catalog entry {} and declares {} for it", entry_id, what);
  }
  return {};
}

std::optional<std::string> variable_id_for_relative(const fs::path& relative) {
  auto it = relative.begin();
  if (it == relative.end() || it->native() != "variables") return std::nullopt;
  if (relative.extension().native() != kToml) return std::nullopt;
  std::string id;
  for (++it; it != relative.end(); ++it) {
    const std::string& component = it->native();
    if (component.empty()) continue;
    if (!platform::text::is_valid_utf8(component)) return std::nullopt;
    if (!id.empty()) id.push_back('/');
    id += component;
  }
  // The extension test above ensures that the last component ends in ".toml", so the id is at
  // least that long.
  id.resize(id.size() - kToml.size());
  if (id.ends_with(".update")) id.resize(id.size() - std::string_view(".update").size());
  // "variables/.update.toml" comes down to nothing here and so has no id.
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace vesnar::source::layer::compose
