// A compile offers each part of its work to the payer before doing it (an
// automaton's build just after, within the work the payer allows), and
// does nothing more once a part is not paid.
#include "platform/text/regex_compile.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "platform/text/steps.h"

namespace text = vesnar::platform::text;

namespace {

// Writes down what it is offered, and pays until told to stop at a part.
class Recorder final : public text::RegexPayer {
 public:
  explicit Recorder(std::string stop_at = "", std::uint64_t work = text::kMaxDfaBuildWork)
      : stop_at_(std::move(stop_at)), work_(work) {}

  bool pay_steps(std::uint64_t steps) override { return pay("steps", steps); }
  std::uint64_t automaton_work() override {
    parts.push_back("work");
    return work_;
  }
  bool pay_build(const text::RegexDfa::BuildCost& cost) override {
    work_done = cost.work;
    return pay("build", 0);
  }
  Paid pay_program(std::string_view, std::uint64_t instructions) override {
    return pay("program", instructions) ? Paid::kYes : Paid::kStopped;
  }

  std::vector<std::string> parts;
  std::uint64_t syntax_steps = 0;
  std::uint64_t instructions = 0;
  std::uint64_t work_done = 0;

 private:
  bool pay(const std::string& part, std::uint64_t amount) {
    parts.push_back(part);
    if (part == "steps") syntax_steps = amount;
    if (part == "program") instructions = amount;
    return part != stop_at_;
  }

  std::string stop_at_;
  std::uint64_t work_;
};

RE2::Options quiet() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

TEST(RegexCompile, EachPartIsOfferedBeforeItIsDone) {
  using Outcome = text::RegexCompiled::Outcome;
  using Kind = text::RegexSearch::Kind;
  struct Case {
    std::string pattern;
    std::string stop_at;
    Outcome outcome;
    std::vector<std::string> parts;
    Kind kind = Kind::kRe2;
  };
  const Case cases[] = {
      {"a.c", "", Outcome::kCompiled, {"steps", "work", "build"}, Kind::kDfa},
      // Past the first bound of states, its positions: another automaton's
      // attempt, all in one build.
      {"(a|b)*a(a|b){12}c$", "", Outcome::kCompiled, {"steps", "work", "build"}, Kind::kDfa},
      {"a\\p{L}{200}#", "", Outcome::kCompiled, {"steps", "work", "build"}, Kind::kPositions},
      // Past the positions too: RE2's program, backward too for "$".
      {"[ab]*a[ab]{1000}[ab]{100}c$", "", Outcome::kCompiled, {"steps", "work", "build", "program"}},
      {"a{2000}", "", Outcome::kError, {"steps"}},               // RE2 refuses the count
      {"((a{1,1000}){1,1000})", "", Outcome::kError, {}},         // past the program's limit, unread by RE2
      {"a.c", "steps", Outcome::kStopped, {"steps"}},
      {"a.c", "build", Outcome::kStopped, {"steps", "work", "build"}},
      {"[ab]*a[ab]{1000}[ab]{100}c", "program", Outcome::kStopped, {"steps", "work", "build", "program"}},
  };
  for (const Case& c : cases) {
    Recorder payer(c.stop_at);
    const text::RegexCompiled compiled = text::compile_regex_search(c.pattern, quiet(), 699'000, payer);
    EXPECT_EQ(compiled.outcome, c.outcome) << c.pattern << " stopped at " << c.stop_at;
    EXPECT_EQ(payer.parts, c.parts) << c.pattern << " stopped at " << c.stop_at;
    EXPECT_EQ(compiled.form.has_value(), c.outcome == Outcome::kCompiled) << c.pattern;
    if (compiled.form) {
      EXPECT_EQ(compiled.form->kind(), c.kind) << c.pattern;
    }
  }
  // The syntax check is priced by the figures of the scan, RE2's program by
  // its estimate, twice for a backward program.
  Recorder payer;
  const std::string pattern = "[ab]*a[ab]{1000}[ab]{100}c$";
  text::compile_regex_search(pattern, quiet(), 699'000, payer);
  const text::RegexFigures figures = text::re2_program_figures(pattern, 699'000, text::Captures::kKept);
  EXPECT_EQ(payer.syntax_steps, text::regex_syntax_steps(figures.class_instructions, figures.count_copies));
  EXPECT_EQ(payer.instructions, 2 * figures.program);
}

// A build goes no further than the work the payer allows: the automaton a
// full build gives is not built within less, and the pattern takes RE2.
TEST(RegexCompile, AnAutomatonIsBuiltWithinTheWorkAllowed) {
  const std::string pattern = "(a|b)*a(a|b){8}c";
  Recorder full;
  const text::RegexCompiled built = text::compile_regex_search(pattern, quiet(), 699'000, full);
  ASSERT_TRUE(built.form.has_value());
  EXPECT_EQ(built.form->kind(), text::RegexSearch::Kind::kDfa);
  const std::uint64_t needed = full.work_done;
  ASSERT_GT(needed, 1000u);

  Recorder short_of_it("", needed / 2);
  const text::RegexCompiled cut = text::compile_regex_search(pattern, quiet(), 699'000, short_of_it);
  ASSERT_TRUE(cut.form.has_value());
  EXPECT_EQ(cut.form->kind(), text::RegexSearch::Kind::kRe2);
  // It stops at the first check past the allowance: within a state's work.
  EXPECT_LT(short_of_it.work_done, needed / 2 + needed / 10);
  for (const char* text : {"ab", "aababababac", "xabbbbbbbbc"}) {
    EXPECT_EQ(cut.form->search(text), built.form->search(text)) << text;
  }
}

}  // namespace
