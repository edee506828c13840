// The frames between the engine and a Lua worker: values cross exactly
// (every kind of number, any bytes, any depth), and a frame cut short,
// padded or announcing more than it holds is refused as a whole.
#include "lua_lint/worker_protocol.h"

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesnar::lua_lint::protocol {
namespace {

using platform::json::Value;

// The payload of a whole frame.
std::string_view payload_of(const std::string& frame) {
  const FrameStart start = split_frame(frame);
  EXPECT_TRUE(start.frame);
  EXPECT_EQ(start.size, frame.size());
  return start.frame ? start.frame->payload : std::string_view();
}

Value deep(std::size_t depth, bool objects) {
  Value value = 1;
  for (std::size_t i = 0; i < depth; ++i) {
    value = objects ? Value{{"k", std::move(value)}} : Value::array({std::move(value)});
  }
  return value;
}

TEST(WorkerProtocol, JsonValuesCrossExactly) {
  struct Case {
    std::string name;
    Value value;
  };
  Value keys = Value::object();
  keys[std::string("\0", 1)] = 1;
  keys[""] = 2;
  keys["\xff\xfe"] = 3;
  keys["\xc3\xa9"] = 4;
  std::vector<Case> cases = {
      {"null", nullptr},
      {"booleans", Value::array({true, false})},
      {"signed extremes", Value::array({std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0}})},
      {"unsigned extremes", Value::array({std::numeric_limits<std::uint64_t>::max(), std::uint64_t{0}})},
      {"floats", Value::array({-0.0, 0.0, 0.1, 1e308, 5e-324, 3.0, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity()})},
      {"texts of any bytes", Value::array({"", std::string("a\0b", 3), "\xff\xc3\x28", std::string(70000, 'x')})},
      {"keys of any bytes", keys},
      {"empty containers", Value::array({Value::array(), Value::object(), Value::array({Value::object()})})},
  };
  // Moved in: copying a value recurses over its depth.
  cases.push_back(Case{"arrays 100,000 deep", deep(100000, false)});
  cases.push_back(Case{"objects 100,000 deep", deep(100000, true)});
  for (const Case& c : cases) {
    const std::string frame = image_frame(c.value);
    const auto read = read_image(payload_of(frame));
    ASSERT_TRUE(read) << c.name;
    // The encoding is by kind, so the same frame again means the same kinds,
    // the same bits of every float and the same bytes of every text.
    EXPECT_EQ(image_frame(*read), frame) << c.name;
    EXPECT_TRUE(platform::json::equal(*read, c.value)) << c.name;
  }
}

TEST(WorkerProtocol, RequestsAndRepliesCrossExactly) {
  RegisteredLintInput handler;
  handler.path = std::string("lint/\0x.lua", 11);
  handler.source = "function check() end\xff";
  handler.handler = "check";
  handler.context = Value{{"id", "a"}};
  handler.help_size = 17;
  handler.findings_limit = 123456;
  const auto request = read_handler(payload_of(handler_frame(handler, true)));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->input.path, handler.path);
  EXPECT_EQ(request->input.source, handler.source);
  EXPECT_EQ(request->input.handler, handler.handler);
  EXPECT_EQ(request->input.context, handler.context);
  EXPECT_EQ(request->input.help_size, 17u);
  EXPECT_EQ(request->input.findings_limit, 123456u);
  EXPECT_TRUE(request->with_image);

  const std::vector<RawCustomLintRegistration> registrations = {
      {"variable=\0", std::string("a/b\0", 4), "T", "H", std::nullopt, "h", true},
      {"", "c/d", "", "", std::string("\xff"), "", false},
  };
  EXPECT_EQ(read_registrations(payload_of(registrations_frame(registrations))), registrations);

  const RegisteredLintOutputs outputs{{{std::string("m\0", 2), std::nullopt}, {"", std::string("/\xff")}}, 42};
  const auto findings = read_findings(payload_of(findings_frame(outputs)));
  ASSERT_TRUE(findings);
  EXPECT_EQ(findings->findings, outputs.findings);
  EXPECT_EQ(findings->left_out, 42u);
  EXPECT_EQ(read_text(payload_of(failure_frame(std::string("e\0\xff", 3)))), std::string("e\0\xff", 3));
}

TEST(WorkerProtocol, FramesCutShortOrPaddedAreRefused) {
  RegisteredLintInput handler;
  handler.path = "lint/x.lua";
  handler.source = "s";
  handler.handler = "h";
  handler.context = Value{{"a", Value::array({1, "x", nullptr})}};
  const RegisteredLintOutputs outputs{{{"m", "/p"}, {"n", std::nullopt}}, 1};
  const std::vector<RawCustomLintRegistration> registrations = {{"t", "i", "T", "H", "s", "h", true}};
  struct Case {
    std::string name;
    std::string frame;
    std::function<bool(std::string_view)> reads;
  };
  const std::vector<Case> cases = {
      {"image", image_frame(handler.context), [](std::string_view p) { return read_image(p).has_value(); }},
      {"registration", registration_frame({"lint/x.lua", "s"}),
       [](std::string_view p) { return read_registration(p).has_value(); }},
      {"handler", handler_frame(handler, false), [](std::string_view p) { return read_handler(p).has_value(); }},
      {"registrations", registrations_frame(registrations),
       [](std::string_view p) { return read_registrations(p).has_value(); }},
      {"findings", findings_frame(outputs), [](std::string_view p) { return read_findings(p).has_value(); }},
      {"failure", failure_frame("failed"), [](std::string_view p) { return read_text(p).has_value(); }},
  };
  for (const Case& c : cases) {
    const std::string payload(payload_of(c.frame));
    EXPECT_TRUE(c.reads(payload)) << c.name;
    for (std::size_t size = 0; size < payload.size(); ++size) {
      EXPECT_FALSE(c.reads(std::string_view(payload).substr(0, size))) << c.name << " cut to " << size;
    }
    EXPECT_FALSE(c.reads(payload + '\0')) << c.name << " padded";
    // A frame is whole only once every byte it announces is there.
    for (std::size_t size = 0; size < c.frame.size(); ++size) {
      const FrameStart start = split_frame(std::string_view(c.frame).substr(0, size));
      EXPECT_FALSE(start.frame) << c.name << " cut to " << size;
      EXPECT_EQ(start.declared.has_value(), size >= kFrameHeader) << c.name;
    }
  }
}

TEST(WorkerProtocol, CountsPastThePayloadAreRefusedBeforeAnythingIsMade) {
  // A count of 2^60 findings, or of array items, in a payload of a few
  // bytes: refused, nothing reserved for it.
  std::string count(8, '\0');
  count[7] = 0x10;
  EXPECT_FALSE(read_findings(count + std::string(8, '\0')));
  EXPECT_FALSE(read_registrations(count));
  EXPECT_FALSE(read_image(std::string(1, '\x07') + count));
  // A text longer than what follows it.
  EXPECT_FALSE(read_text(count + "abc"));
}

TEST(WorkerProtocol, ObjectMembersOutOfOrderOrTwiceAreRefused) {
  // Members cross in the object's order; the reader appends them, so one out
  // of order or repeated would make another object than was sent.
  const std::string ab(payload_of(image_frame(Value{{"a", 1}, {"b", 2}})));
  const std::string ba = [&] {
    std::string swapped = ab;
    const std::size_t a = swapped.find('a');
    const std::size_t b = swapped.find('b');
    std::swap(swapped[a], swapped[b]);
    return swapped;
  }();
  const std::string aa = [&] {
    std::string twice = ab;
    twice[twice.find('b')] = 'a';
    return twice;
  }();
  EXPECT_TRUE(read_image(ab));
  EXPECT_FALSE(read_image(ba));
  EXPECT_FALSE(read_image(aa));
}

TEST(WorkerProtocol, StoppedFrameIsWrittenWithoutAllocating) {
  char buffer[64];
  const std::size_t size = write_stopped_frame("custom lint failed: ", buffer, sizeof buffer);
  const FrameStart start = split_frame(std::string_view(buffer, size));
  ASSERT_TRUE(start.frame);
  EXPECT_EQ(start.frame->kind, FrameKind::kStopped);
  EXPECT_EQ(read_text(start.frame->payload), "custom lint failed: ");
  // A step longer than the buffer is cut, the frame still whole.
  char small[kFrameHeader + 8 + 4];
  const std::size_t cut = write_stopped_frame("custom lint failed: ", small, sizeof small);
  const FrameStart cut_start = split_frame(std::string_view(small, cut));
  ASSERT_TRUE(cut_start.frame);
  EXPECT_EQ(read_text(cut_start.frame->payload), "cust");
}

}  // namespace
}  // namespace vesnar::lua_lint::protocol
