// The summary of one source document that outlives a lint run: what the
// snapshot reports about each document without its text.
#pragma once

#include <cstdint>
#include <string>

#include "diagnostics/diagnostics.h"

namespace vesnar::model {

struct SourceDocumentSummary {
  std::string path;  // package-relative, "/"-joined
  std::string uri;   // file URI of the document
  std::uint64_t client_data = 0;
  diagnostics::DocId id = 0;
  std::uint8_t kind = 0;  // the document kind's number, 0 to 9

  friend bool operator==(const SourceDocumentSummary&, const SourceDocumentSummary&) = default;
};

}  // namespace vesnar::model
