// platform/cel: the CEL library in one include. Parse (parser.h) into a
// syntax tree (ast.h), plan it against an environment and evaluate it over
// dynamic values (env.h, value.h), convert values to and from JSON (json.h).
// Nothing here knows what the expressions are used for.
#pragma once

#include "platform/cel/ast.h"
#include "platform/cel/env.h"
#include "platform/cel/json.h"
#include "platform/cel/parser.h"
#include "platform/cel/value.h"
