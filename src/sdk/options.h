// sdk::LoadOptions: what a load of a package is given beyond its source
// text. A plain value; copies share the bare-token origin cell of their
// source options, so a load, its fallback and the reloads of a refreshing
// package bind a bare token to one origin at most.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "source/auth.h"
#include "source/types.h"

namespace vesnar::sdk {

struct LoadOptions {
  source::types::SourceOptions source_options{};
  // Tried with the same options when the primary source fails to load.
  std::optional<std::string> fallback_source;
  // Capacity of the trace channel of the package a load returns.
  std::size_t trace_capacity = 256;
  // Capacity of a refreshing package's refresh-event channel.
  std::size_t refresh_event_capacity = 64;
  // Neither lint nor compile: the package has no runtime model.
  bool skip_lint = false;

  // The defaults above, with fresh source options.
  static LoadOptions create() { return LoadOptions{}; }

  // The options with the source authentication replaced; everything else,
  // the shared origin cell included, unchanged.
  LoadOptions with_source_auth(source::auth::SourceAuth auth) && {
    source_options = source_options.with_auth(std::move(auth));
    return std::move(*this);
  }
};

}  // namespace vesnar::sdk
