// lint::source: the source store. Guards the numbering invariant (ids in
// order of addition, one document per package path).
#include "lint/source/source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lint/source/path.h"
#include "platform/text/utf8.h"

namespace vesnar::lint::source {

// Kinds that are not listed fall to the default, so a new TOML kind must be added here to be
// recognised.
bool DocumentKind::is_toml() const noexcept {
  switch (tag) {
    case Tag::Manifest:
    case Tag::Variable:
    case Tag::List:
    case Tag::Layer:
    case Tag::Governance:
    case Tag::CatalogEntry: return true;
    default: return false;
  }
}

bool DocumentKind::is_json() const noexcept {
  return tag == Tag::CatalogSchema || tag == Tag::EvaluationContext || tag == Tag::EvaluationContextSample;
}

// The range uses snapped offsets while the span keeps start and end as given. Start moves down and
// end moves up, so a span inside a character covers all of it: in "é" (two bytes), start 1 and end
// 1 give a range over bytes 0 to 2.
diagnostics::DiagnosticLocation SourceDocument::span_location(std::size_t start, std::size_t end) const {
  const std::string& t = line_index.text();
  std::size_t range_start = platform::text::floor_char_boundary(t, std::min(start, t.size()));
  std::size_t range_end = platform::text::ceil_char_boundary(t, std::min(end, t.size()));
  // Reversed input collapses to an empty range at the start: in a long enough ASCII text, 5 and 2
  // become 5 and 5.
  if (range_end < range_start) range_end = range_start;
  diagnostics::SourceRange range{line_index.position(range_start), line_index.position(range_end)};
  return diagnostics::DiagnosticLocation::for_span(path, diagnostics::SourceSpan{start, end, id}, range);
}

// Sets either the text or the error; bytes read before a failure are discarded. Blocking.
FileRead read_text_file(const std::filesystem::path& file) {
  FileRead out;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = path::os_error_text(errno);
    return out;
  }
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the same read is tried again.
      if (errno == EINTR) continue;
      // The error text is taken before close, which may change errno.
      out.error = path::os_error_text(errno);
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole content because a character may be split between two reads of the buffer.
  if (!platform::text::is_valid_utf8(data)) {
    out.error = "stream did not contain valid UTF-8";
    return out;
  }
  out.text = std::move(data);
  return out;
}

// The result matches the requests index by index; a skipped request keeps a default entry in its
// place.
std::vector<DocumentRead> read_documents(const std::filesystem::path& root, const std::vector<ReadRequest>& requests) {
  std::vector<DocumentRead> reads(requests.size());
  std::optional<path::ContainmentRoot> checked_root;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const ReadRequest& request = requests[i];
    if (request.skip) continue;
    // The root is resolved at the first request that is not skipped, so a list of skipped requests
    // does not touch the disk.
    if (!checked_root) checked_root = path::containment_root(root);
    reads[i].containment_error = path::path_containment_error(*checked_root, request.full);
    // A file is opened only after its containment check has passed.
    if (!reads[i].containment_error && request.read) reads[i].read = read_text_file(request.full);
  }
  return reads;
}

bool SourceStore::has_path(std::string_view package_path) const { return paths_.contains(package_path); }

// Overlays are keyed by package path, so the relative path is reduced to that form before the
// lookup.
bool SourceStore::overlay_applies(const std::filesystem::path& relative) const {
  return overlays.contains(path::package_path(relative));
}

// A duplicate returns before any disk access. The containment check comes before the read, so an
// escaping file is not opened.
void SourceStore::add_disk_document(DocumentKind kind, const std::filesystem::path& relative) {
  if (has_path(path::package_path(relative))) return;
  const std::filesystem::path full = root / relative;
  std::optional<std::string> containment = path::path_containment_error(root, full);
  FileRead read;
  // With an overlay the disk content is not needed; add_read_document takes the text from the
  // overlay.
  if (!containment && !overlay_applies(relative)) read = read_text_file(full);
  add_read_document(std::move(kind), relative, std::move(containment), std::move(read));
}

void SourceStore::add_read_document(DocumentKind kind, const std::filesystem::path& relative,
                                    std::optional<std::string> containment_error, FileRead read) {
  std::string package_path = path::package_path(relative);
  // The first document for a path wins; a later kind, text or error is dropped and uses up no id.
  if (has_path(package_path)) return;
  // The id is the count before insertion, so the third document gets 2. Removing documents would
  // make ids repeat.
  const DocId id = static_cast<DocId>(documents_.size());
  const std::filesystem::path full = root / relative;

  SourceDocument doc;
  doc.kind = std::move(kind);
  doc.uri = path::file_uri(full);
  doc.id = id;
  std::string text;
  // The order is the precedence: a containment error beats an overlay, and an overlay beats a read
  // error. A document with an error keeps an empty text.
  if (containment_error) {
    doc.read_error = std::move(containment_error);
  } else if (auto overlay = overlays.find(package_path); overlay != overlays.end()) {
    text = overlay->second.text;
    doc.client_data = overlay->second.client_data;
  } else if (read.error) {
    doc.read_error = std::move(read.error);
  } else {
    text = std::move(read.text);
  }
  doc.line_index = line_index::LineIndex(std::move(text));
  // Copied before the next line moves package_path into the path table.
  doc.path = package_path;
  paths_.emplace(std::move(package_path), id);
  documents_.emplace(id, std::move(doc));
}

// The pointer refers to the store's own entry and is null for an id that was not given out.
const SourceDocument* SourceStore::document(DocId id) const {
  auto it = documents_.find(id);
  return it == documents_.end() ? nullptr : &it->second;
}

const SourceDocument* SourceStore::document_by_path(std::string_view path) const {
  auto it = paths_.find(path);
  return it == paths_.end() ? nullptr : document(it->second);
}

std::vector<std::string> SourceStore::known_catalog_ids() const {
  std::vector<std::string> ids;
  for (const auto& [id, doc] : documents_) {
    // Goes by kind alone, so a schema that failed to read is included.
    if (doc.kind.tag == DocumentKind::Tag::CatalogSchema) ids.push_back(doc.kind.id);
  }
  return ids;
}

std::map<std::string, std::string> SourceStore::document_texts() const {
  std::map<std::string, std::string> texts;
  // Documents with a read error appear with an empty text. Paths are unique in the store, so
  // emplace drops none.
  for (const auto& [id, doc] : documents_) texts.emplace(doc.path, doc.text());
  return texts;
}

std::vector<model::SourceDocumentSummary> SourceStore::document_summaries() const {
  std::vector<model::SourceDocumentSummary> out;
  out.reserve(documents_.size());
  for (const auto& [id, doc] : documents_) {
    // The values are matched to the summary's fields by position, so their order must follow its
    // declaration.
    out.push_back({doc.path, doc.uri, doc.client_data, doc.id, doc.kind.number()});
  }
  return out;
}

}  // namespace vesnar::lint::source
