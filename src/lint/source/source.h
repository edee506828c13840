// lint::source: the source store of one lint run. Every file of a package that
// the pipeline looks at is one SourceDocument: kind, package-relative path,
// file URI, text, line index, and the message of a failed read.
//
// Invariants: documents are numbered 0, 1, 2, ... in the order they were
// added, without gaps, and never removed; a package-relative path occurs at
// most once (the first document added for a path wins). Discovery fills the
// store; from the parse stage on it is only read.
//
// Reading a document from disk is blocking work (two canonicalisations and a
// file read). add_disk_documents_async() hands the work of a whole batch of
// documents to the runtime's blocking pool as one job, since handing jobs
// over costs more than reading a small file; add_disk_document() does the
// same steps in place, for callers that are already off the runtime's
// workers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "diagnostics/diagnostics.h"
#include "lint/source/line_index.h"
#include "model/source_document_summary.h"

namespace vesnar::lint::source {

using diagnostics::DocId;

// What a file is. The numbers are fixed: the parse stage picks its rule by
// them and document summaries carry them.
struct DocumentKind {
  enum class Tag : std::uint8_t {
    Manifest = 0,                 // vesnar-package.toml
    Variable = 1,                 // variables/{id}.toml
    List = 2,                     // lists/{id}.toml
    Layer = 3,                    // layers/{id}.toml
    Governance = 4,               // governance.toml
    CatalogSchema = 5,            // model/catalogs/{id}.schema.json
    CatalogEntry = 6,             // data/catalogs/{catalog}/{entry}.toml
    EvaluationContext = 7,        // model/context/{id}.schema.json
    EvaluationContextSample = 8,  // model/context/{id}-samples/{sample}.json
    CustomLint = 9,               // lint/{name}.lua
  };

  Tag tag = Tag::Manifest;
  std::string id;   // variable, list, layer, catalog or evaluation-context id
  std::string key;  // catalog-entry key or sample key

  static DocumentKind manifest() { return {Tag::Manifest, {}, {}}; }
  static DocumentKind variable(std::string id) { return {Tag::Variable, std::move(id), {}}; }
  static DocumentKind list(std::string id) { return {Tag::List, std::move(id), {}}; }
  static DocumentKind layer(std::string id) { return {Tag::Layer, std::move(id), {}}; }
  static DocumentKind governance() { return {Tag::Governance, {}, {}}; }
  static DocumentKind catalog_schema(std::string id) { return {Tag::CatalogSchema, std::move(id), {}}; }
  static DocumentKind catalog_entry(std::string catalog, std::string entry) {
    return {Tag::CatalogEntry, std::move(catalog), std::move(entry)};
  }
  static DocumentKind evaluation_context(std::string id) { return {Tag::EvaluationContext, std::move(id), {}}; }
  static DocumentKind evaluation_context_sample(std::string context, std::string sample) {
    return {Tag::EvaluationContextSample, std::move(context), std::move(sample)};
  }
  static DocumentKind custom_lint() { return {Tag::CustomLint, {}, {}}; }

  // The kind's fixed number, 0 to 9.
  std::uint8_t number() const noexcept { return static_cast<std::uint8_t>(tag); }
  bool is_toml() const noexcept;
  bool is_json() const noexcept;

  friend bool operator==(const DocumentKind&, const DocumentKind&) = default;
};

// An in-memory document standing in for a file of the same package path.
struct OverlayDocument {
  std::string text;
  std::uint64_t client_data = 0;
};

// Overlays by package-relative path.
using Overlays = std::map<std::string, OverlayDocument, std::less<>>;

struct SourceDocument {
  DocumentKind kind;
  std::string path;  // package-relative, made by path::package_path
  std::string uri;   // path::file_uri of root joined with the relative path
  // Owns the document text (empty when read_error is set), so the text is
  // held once; text() reads it from here.
  line_index::LineIndex line_index;
  std::optional<std::string> read_error;
  std::uint64_t client_data = 0;  // the overlay's, zero for disk documents
  DocId id = 0;

  const std::string& text() const noexcept { return line_index.text(); }

  // The location of the byte span [start, end) of this document: the range
  // runs from start (clamped, moved down to a character boundary) to end
  // (clamped, moved up to one, never before the start); the span keeps start
  // and end exactly as given.
  diagnostics::DiagnosticLocation span_location(std::size_t start, std::size_t end) const;
};

// A file's content read whole as UTF-8, or the display text of the failure:
// "{description} (os error N)" for an operating-system error, "stream did
// not contain valid UTF-8" for other bytes. Blocking.
struct FileRead {
  std::string text;
  std::optional<std::string> error;
};
FileRead read_text_file(const std::filesystem::path& path);

// The read error of a document whose blocking read could not complete.
inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";

// A document to add: its kind and its path relative to the store's root.
struct PendingDocument {
  DocumentKind kind;
  std::filesystem::path relative;
};

// The blocking work for one document of a batch: the file at `full`, to be
// checked for containment unless `skip`, and read as well when `read`.
struct ReadRequest {
  std::filesystem::path full;
  bool read = true;   // false when an overlay supplies the text
  bool skip = false;  // the store already holds the path: nothing to do
};
struct DocumentRead {
  std::optional<std::string> containment_error;
  FileRead read;
};

// Does the blocking work of a batch, in request order: the root is
// canonicalised once, each file once, and each file that is inside the
// package and wanted is read. Blocking.
std::vector<DocumentRead> read_documents(const std::filesystem::path& root, const std::vector<ReadRequest>& requests);

// What runs on the blocking pool for a batch: read_documents, or a stand-in
// (tests use one to lose the job).
using BatchReader = std::function<std::vector<DocumentRead>(const std::filesystem::path& root,
                                                            const std::vector<ReadRequest>& requests)>;

class SourceStore {
 public:
  SourceStore() = default;
  explicit SourceStore(std::filesystem::path root, Overlays overlays = {})
      : root(std::move(root)), overlays(std::move(overlays)) {}

  // The package root; discovery replaces it with its canonical form before
  // it adds the first document. Relative paths are joined to it as it stands.
  std::filesystem::path root;
  Overlays overlays;

  // Adds the file at `relative` (below root) as a document of `kind`, unless
  // a document with the same package path exists (then nothing happens and no
  // id is used). Never fails: a file outside the package, one that cannot be
  // canonicalised and one that cannot be read become documents with empty
  // text and the message in read_error. An overlay for the path supplies the
  // text instead of the disk, unless the file escapes the package. Blocking.
  void add_disk_document(DocumentKind kind, const std::filesystem::path& relative);

  // The same, with the canonicalisations and the read run on the runtime's
  // blocking pool and awaited; the store is held by the awaiting task
  // throughout. A job that fails to complete leaves the read error
  // "background task failed". Cancelling the awaiting task throws the
  // runtime's cancellation error and adds nothing.
  asio::awaitable<void> add_disk_document_async(DocumentKind kind, std::filesystem::path relative);

  // Adds the documents in order, each exactly as add_disk_document would,
  // with the blocking work of the whole batch done by one job on the
  // blocking pool. A job that fails to complete leaves every document of
  // the batch with the read error "background task failed". Cancelling the
  // awaiting task throws the runtime's cancellation error and adds nothing.
  asio::awaitable<void> add_disk_documents_async(std::vector<PendingDocument> batch,
                                                 BatchReader reader = read_documents);

  // The steps of add_disk_document, for callers that do the blocking parts
  // (path::path_containment_error, read_text_file) elsewhere.
  bool has_path(std::string_view package_path) const;
  // Given the containment error (if any) and, when there is none and no
  // overlay applies, the file read: builds and stores the document.
  // `read` is consulted only when needed; see overlay_applies().
  void add_read_document(DocumentKind kind, const std::filesystem::path& relative,
                         std::optional<std::string> containment_error, FileRead read);
  // True when an overlay supplies the text of `relative` (so the disk is not read).
  bool overlay_applies(const std::filesystem::path& relative) const;

  const std::map<DocId, SourceDocument>& documents() const noexcept { return documents_; }
  const std::map<std::string, DocId, std::less<>>& paths() const noexcept { return paths_; }
  std::size_t size() const noexcept { return documents_.size(); }

  const SourceDocument* document(DocId id) const;
  // The document whose package path equals `path` exactly (bytewise).
  const SourceDocument* document_by_path(std::string_view path) const;
  // Catalog ids of the catalog-schema documents, in id order.
  std::vector<std::string> known_catalog_ids() const;
  // Package path to a copy of the text (empty for read errors), by path.
  std::map<std::string, std::string> document_texts() const;
  // One summary per document, in id order.
  std::vector<model::SourceDocumentSummary> document_summaries() const;

 private:
  std::map<DocId, SourceDocument> documents_;
  std::map<std::string, DocId, std::less<>> paths_;
};

}  // namespace vesnar::lint::source
