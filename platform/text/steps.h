// platform/text/steps: what work on text costs, in steps of about 10 ns,
// fixed before the work is done from the sizes alone, so that a budget of
// steps bounds the time the work takes. The evaluation budget charges these
// steps as they are (platform/cel/env.h); a schema validation converts them
// into its own (platform/json_schema/regex.h).
#pragma once

#include <cstdint>

namespace vesnar::platform::text {

// One step per kBytesPerStep bytes of text or bytes copied or compared
// (rounded up).
inline constexpr std::uint64_t kBytesPerStep = 64;

// Steps for copying or comparing `bytes` bytes: at least one.
constexpr std::uint64_t steps_for_bytes(std::uint64_t bytes) { return bytes / kBytesPerStep + 1; }
// Steps for a loop that looks at each of `bytes` bytes in turn (counting
// code points, validating UTF-8, reading a number or a version): eight
// bytes a step.
constexpr std::uint64_t scan_steps(std::uint64_t bytes) { return bytes / 8 + 1; }
// Steps for searching a text of `bytes` bytes for another, or parsing a
// time, which look at a byte several times: two bytes a step (a search
// with near matches everywhere takes about 5 ns a byte).
constexpr std::uint64_t search_steps(std::uint64_t bytes) { return bytes / 2 + 1; }

// Steps a regular-expression search on RE2 costs, before it runs:
// kRegexSearchSteps for the call (RE2 takes 1.5 to 4 us to start a search
// on a short text, more when its automaton cannot fit a large program and
// it falls back to its other engines), and per byte of text (and one more
// for the start) kRegexStateSteps and kRegexPositionSteps for each unit of
// the pattern's search width (the weighted count of its positions that can
// be live at one byte, platform/text/regex_size.h). RE2 runs a cached
// automaton, about a nanosecond a byte, but whether a state is cached
// depends on every search the process made with the pattern before, so
// each byte is charged as if it made a new state: some 140 ns a state, and up to 60 to 80 ns for each
// live position in it when the states are wide (a{1,1000}b over a's), on a
// loaded machine; the NFA RE2 falls back to when its automaton outgrows its
// memory ([ab]*a[ab]{20}c over random a and b) costs less per position
// (bench/regex.cpp). ^\p{Lu}\p{Ll}{1,63}$ (width 2) costs 36 steps a byte,
// a[ab]{30}c (unanchored, width 32) 336, ((a{1,10}){1,10}){1,10}b (width
// 1,001) 10,026.
inline constexpr std::uint64_t kRegexSearchSteps = 256;
inline constexpr std::uint64_t kRegexStateSteps = 16;
inline constexpr std::uint64_t kRegexPositionSteps = 10;
constexpr std::uint64_t regex_search_steps(std::uint64_t text_bytes, std::uint64_t width) {
  return kRegexSearchSteps + (text_bytes + 1) * (kRegexStateSteps + kRegexPositionSteps * width);
}

// Steps a search on a pattern's automaton built in full costs
// (platform/text/regex_dfa.h): kDfaSearchSteps for the call and a step per
// byte the search can read. It reads each byte once and looks its code
// point's class and next state up in tables: 2 to 5 ns a byte whatever the
// text and the searches before, up to 7 to 13 ns in the slowest runs on a
// loaded machine (texts of 2-byte characters, bench/regex.cpp), and 0.1 to
// 1 us for a whole short search, the tables cold.
inline constexpr std::uint64_t kDfaSearchSteps = 32;
constexpr std::uint64_t dfa_search_steps(std::uint64_t text_bytes) { return kDfaSearchSteps + text_bytes; }

// Steps a search on the simulation of a pattern's positions costs
// (platform/text/regex_positions.h): kPositionSearchSteps for the call, and
// per byte the search can read (and one more for the start), a step per
// kPositionWordsPerStep words its step over a code point reads and writes
// (step_words), and one. A step does the same work whatever the text and
// the searches before: some 6 to 10 ns, and 0.5 to 1.5 ns a word, in the
// slowest runs on a loaded machine (bench/regex.cpp): [ab]*a[ab]{20}c (6
// words) up to 13 ns a byte, charged 2 steps; a\p{L}{200}# (16 words) up
// to 13 ns, charged 5; [ab]*a[ab]{1000}c (66 words) up to 49 ns, charged
// 17; a step of 506 words up to 610 ns, charged 127.
inline constexpr std::uint64_t kPositionSearchSteps = 32;
inline constexpr std::uint64_t kPositionWordsPerStep = 4;
constexpr std::uint64_t positions_search_steps(std::uint64_t text_bytes, std::uint64_t step_words) {
  return kPositionSearchSteps + (text_bytes + 1) * (step_words / kPositionWordsPerStep + 1);
}

// Steps building an automaton costs: kDfaBuildSteps for the call (the
// tables it fills for every code point below U+10000, 60 to 200 us),
// kDfaStepsPerWork per unit of its work (a unit is a pattern position
// looked at for a class; with the states it makes and keeps, 10 to 50 ns a
// unit on a loaded machine, the most in builds that stop at the bound of
// states), and for asking RE2 what the pattern's classes hold
// kDfaScanStepsPerCodePoint per code point it reads (7 to 10 ns each) and
// kDfaScanStepsPerSearch per search it makes (5 to 20 us, its automaton
// building the states of a class of hundreds of ranges).
inline constexpr std::uint64_t kDfaBuildSteps = 20'000;
inline constexpr std::uint64_t kDfaStepsPerWork = 8;
inline constexpr std::uint64_t kDfaScanStepsPerCodePoint = 2;
inline constexpr std::uint64_t kDfaScanStepsPerSearch = 2'500;
constexpr std::uint64_t dfa_build_steps(std::uint64_t work, std::uint64_t scanned_code_points,
                                        std::uint64_t scan_searches) {
  return kDfaBuildSteps + work * kDfaStepsPerWork + scanned_code_points * kDfaScanStepsPerCodePoint +
         scan_searches * kDfaScanStepsPerSearch;
}
// The units of work of a build that `steps` steps pay for, the call's own
// steps aside.
constexpr std::uint64_t dfa_work_for_steps(std::uint64_t steps) {
  return steps > kDfaBuildSteps ? (steps - kDfaBuildSteps) / kDfaStepsPerWork : 0;
}

// Steps RE2's check of a pattern's syntax costs beyond reading the text
// (RegexSearch::re2_syntax_error: RE2 parses the pattern and simplifies it,
// building no program), from the figures of a scan of the pattern
// (platform/text/regex_size.h): kRegexSyntaxSteps for the call,
// kRegexClassSteps per instruction its classes make as written (RE2 builds
// a class range by range, 40 to 350 ns an instruction, folded Unicode
// classes the slowest) and kRegexCopySteps per copy its counts write out
// (a node each, up to 140 ns).
inline constexpr std::uint64_t kRegexSyntaxSteps = 500;
inline constexpr std::uint64_t kRegexClassSteps = 36;
inline constexpr std::uint64_t kRegexCopySteps = 16;
constexpr std::uint64_t regex_syntax_steps(std::uint64_t class_instructions, std::uint64_t count_copies) {
  return kRegexSyntaxSteps + class_instructions * kRegexClassSteps + count_copies * kRegexCopySteps;
}

}  // namespace vesnar::platform::text
