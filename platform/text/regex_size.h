// platform/text/regex_size: what RE2 will make of a pattern in its syntax,
// bounded from above in one pass over the text, before RE2 sees it: how
// many instructions it compiles, and how much work a search may do per
// byte of text.
//
// RE2 writes a counted repetition out (x{1000} is a thousand copies of x)
// and compiles every copy of a character class into the UTF-8 byte ranges
// of its members (one \p{L} is about 1,560 instructions), and only then
// compares the program with its memory budget: a pattern of a few hundred
// bytes can keep it busy for a second before it refuses. Its time is about
// proportional to the instructions it makes, so the program estimate
// bounds it. It counts the instructions RE2 compiles before it flattens
// the program (the figure RE2 holds against its budget, at or above the
// flattened program's size):
//   - a literal costs its UTF-8 bytes; ., \d, \w, \s and their negations,
//     assertions and POSIX classes cost a small fixed figure;
//   - a class costs the sum of its members (a range by the UTF-8 sequences
//     it spans, a Unicode property what RE2 compiles of it alone, asked
//     once per process) plus an alternative each; a negated class the
//     same sums for the complements of its members;
//   - x{n,m} costs m copies of x and an instruction per optional copy,
//     x*, x+ and x? one copy and an instruction or two; alternatives add
//     up, an instruction each; a capturing group two instructions more
//     when the caller compiles with captures;
//   - under (?i) a letter costs its other cases, a class the folded class
//     (a property as RE2 folds it, asked alike).
// Nested counts multiply. Malformed text is estimated somehow and left
// for RE2 to refuse.
//
// A search's work per byte is bounded by the pattern positions that can be
// live at once (a class or a literal character is one position, whatever
// UTF-8 ranges it compiles to): RE2's automaton, and the NFA it falls back
// to when the automaton outgrows its memory, step every live position at
// every byte. Unanchored, every position can be live. Anchored at the
// start ("^" first, after flag groups without "m"; no top-level "|", no
// \C), a position is live only at the character offsets the pattern lets
// the text reach it: ^\p{Lu}\p{Ll}{1,63}$ keeps one position live at a
// time. The width weighs each live position: 1 for one that matches single
// bytes or a literal character, more for a class spanning many UTF-8
// ranges. See re2_search_width.
//
// Thread-safe; linear in the text (a width is worked out over at most
// kMaxTrackedPositions positions, moved as groups close a bounded number
// of times in all, past which every position counts as live).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesnar::platform::text {

// Whether the program is compiled with its capturing groups (RE2's
// default) or without them (never_capture), as the estimate must count.
enum class Captures { kKept, kDropped };

// Whether a scan asks RE2 what a class of several members with a Unicode
// property among them compiles to (a tighter figure, for the first few
// such classes of a pattern; a new class costs RE2 a few compiles, up to
// milliseconds), or costs it the sum of its members (a looser bound that
// asks RE2 nothing but, once per process, what each property alone
// compiles to). Patterns met while a caller waits, whose work the caller is
// charged for, are summed: an estimate does no uncharged work.
enum class ClassQuestions { kAsked, kSummed };

// The most classes one scan asks RE2 about (ClassQuestions::kAsked).
inline constexpr int kClassQuestionsPerScan = 8;

// The program estimate for `pattern`, or `limit + 1` as soon as it is
// known to exceed `limit`. `classes_asked`, when given, is set to the
// classes the scan asked RE2 about, whether or not the answer was known.
std::uint64_t re2_program_estimate(std::string_view pattern, std::uint64_t limit,
                                   Captures captures = Captures::kDropped,
                                   ClassQuestions questions = ClassQuestions::kAsked,
                                   std::uint64_t* classes_asked = nullptr);

// What one scan of a pattern finds: the program estimate (saturated as
// above), the instructions its classes make as written, each once (the
// ranges RE2's parser builds), and the copies its counts write out, each
// count once (the nodes RE2's simplification makes of them: a count inside
// a count shares the copies of the inner one). When the program passes
// `limit` the scan stops there, and the other figures count only what it
// read.
struct RegexFigures {
  std::uint64_t program = 0;
  std::uint64_t class_instructions = 0;
  std::uint64_t count_copies = 0;
  std::uint64_t classes_asked = 0;
};
RegexFigures re2_program_figures(std::string_view pattern, std::uint64_t limit, Captures captures = Captures::kDropped,
                                 ClassQuestions questions = ClassQuestions::kAsked);

// Why a pattern whose estimate passes `limit` is not to be given to RE2:
// "pattern would compile to more than the limit of 699,000 instructions (a
// count writes its atom out that many times)", the figure being `limit`.
std::string program_limit_message(std::uint64_t limit);

// program_limit_message when the estimate of `pattern` passes `limit`;
// nothing otherwise.
std::optional<std::string> program_over_limit(std::string_view pattern, std::uint64_t limit,
                                              Captures captures = Captures::kDropped,
                                              ClassQuestions questions = ClassQuestions::kAsked);

// The most positions re2_search_width follows one by one.
inline constexpr std::uint64_t kMaxTrackedPositions = 4096;

// The weighted count of pattern positions that can be live at one byte of
// a search (see above), at least 1. Meant for patterns RE2 compiles; linear
// in the text.
std::uint64_t re2_search_width(std::string_view pattern, ClassQuestions questions = ClassQuestions::kAsked);

// Whether RE2 anchors a search for `pattern` at the start of the text, as
// the width takes it: "^" or "\A" first, after flag groups that do not set
// "m", no quantifier after it and no "|" outside groups. (RE2 may anchor a
// few more.)
bool re2_anchored_start(std::string_view pattern);

// The instructions RE2 compiles of a pattern made of one class alone, such
// as "[\p{Greek}\p{Nd}_]" or "(?i)[^\p{Nd}x]", before flattening, or 0 when
// RE2 refuses it. RE2 is asked the first time the process meets the text
// and the answer kept while the table of such answers has room.
std::uint64_t re2_class_size(std::string_view class_text);

// re2_class_size of a Unicode property alone, folded and negated or not
// ("\p{Greek}", "(?i)\pL", "[^\p{Nd}]"). These answers have a table of
// their own: RE2 knows a few hundred properties, so the table never fills
// up, however many classes patterns bring, and building \p{L} is paid once
// per process, not at every occurrence.
std::uint64_t re2_property_size(std::string_view property_text);

}  // namespace vesnar::platform::text
