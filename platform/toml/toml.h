// platform/toml: TOML 1.0 for the package engine.
//
//   spans.h   the spanned value tree and byte spans (package documents)
//   value.h   the plain value model with date-times (manifests, layers)
//   parser.h  parse_spanned(), parse(), the nesting cap
//   writer.h  write()
#pragma once

#include "platform/toml/parser.h"
#include "platform/toml/spans.h"
#include "platform/toml/value.h"
#include "platform/toml/writer.h"
