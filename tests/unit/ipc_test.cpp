// Argument readers and converters: channels never fail on argument types.
#include <gtest/gtest.h>

#include <limits>

#include "core/ipc.h"

using namespace vorlek;

// Missing or null arguments read as empty text and strings come back unquoted. Every other value
// is its compact JSON, with object keys in sorted order, as the expected text for index 6 shows.
TEST(IpcArgs, StringReaderTable) {
  json args = json::parse(R"([null, "abc", true, 42, -1.5, [1,"a"], {"b":1,"a":2}, ""])");
  struct Case { std::size_t index; const char* want; };
  const Case cases[] = {
      {0, ""}, {1, "abc"}, {2, "true"}, {3, "42"}, {4, "-1.5"},
      {5, "[1,\"a\"]"}, {6, "{\"a\":2,\"b\":1}"}, {7, ""}, {8, ""}, {1000, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ipc_arg_string(args, c.index), c.want) << "index " << c.index;
  // Not an array at all: every argument is missing.
  EXPECT_EQ(ipc_arg_string(json::object(), 0), "");
  // ipc_arg_value hands back the argument itself, and null for a missing index or an argument list
  // that is not an array.
  EXPECT_TRUE(ipc_arg_value(json(), 0).is_null());
  EXPECT_EQ(ipc_arg_value(args, 3), json(42));
  EXPECT_TRUE(ipc_arg_value(args, 99).is_null());
}

// Invalid UTF-8 nested inside an array is replaced by U+FFFD before the value is turned into text.
TEST(IpcArgs, StringReaderReplacesInvalidUtf8InsideValues) {
  json args = json::array({json::array({std::string("a\xff")})});
  EXPECT_EQ(ipc_arg_string(args, 0), "[\"a\xEF\xBF\xBD\"]");
}

// json_number_f64 accepts any JSON number, even the largest unsigned 64-bit one, but no text or
// null. json_whole_i64 wants a whole number within int64, so one past the maximum, a written 2.0,
// text and booleans all give none.
TEST(IpcArgs, NumberReadings) {
  EXPECT_EQ(json_number_f64(json(3)), 3.0);
  EXPECT_EQ(json_number_f64(json(-2.5)), -2.5);
  EXPECT_EQ(json_number_f64(json::parse("18446744073709551615")), 18446744073709551615.0);
  EXPECT_FALSE(json_number_f64(json("3")));
  EXPECT_FALSE(json_number_f64(json()));

  EXPECT_EQ(json_whole_i64(json::parse("7")), 7);
  EXPECT_EQ(json_whole_i64(json::parse("-7")), -7);
  EXPECT_EQ(json_whole_i64(json::parse("9223372036854775807")), std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(json_whole_i64(json::parse("9223372036854775808")));
  EXPECT_FALSE(json_whole_i64(json::parse("2.0")));
  EXPECT_FALSE(json_whole_i64(json("2")));
  EXPECT_FALSE(json_whole_i64(json(true)));
}

TEST(IpcArgs, Converters) {
  EXPECT_EQ(json_string_list(json::parse(R"(["a", 1, null, "b", ["c"]])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(json_string_list(json("a")).empty());

  // Entries that are not a byte, here 256, -1, 2.5 and "7", each become 0 instead of failing, so
  // the output keeps the array's length.
  auto bytes = json_array_to_bytes(json::parse(R"([1, 255, 256, -1, 2.5, "7"])"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{1, 255, 0, 0, 0, 0}));
  // 513 keeps its low byte: 513 − 2 × 256 = 1.
  EXPECT_EQ(json_array_to_bytes(json::array({json(513)}))->at(0), 1);  // an int built in code, not parsed
  EXPECT_FALSE(json_array_to_bytes(std::nullopt));

  // An explicit title wins. Otherwise the payload's title counts only when it is text, and in
  // every other case the result is empty.
  EXPECT_EQ(title_or_payload_title(std::string("t"), json{{"title", "x"}}), "t");
  EXPECT_EQ(title_or_payload_title(std::nullopt, json{{"title", "x"}}), "x");
  EXPECT_EQ(title_or_payload_title(std::nullopt, json{{"title", 7}}), "");
  EXPECT_EQ(title_or_payload_title(std::nullopt, json::array()), "");

  EXPECT_TRUE(keep_if_video(json{{"type", "video"}, {"id", "a"}}));
  EXPECT_FALSE(keep_if_video(json{{"type", "screenshot"}}));
  EXPECT_FALSE(keep_if_video(json{{"type", "Video"}}));
  EXPECT_FALSE(keep_if_video(json::array()));
  EXPECT_FALSE(keep_if_video(std::nullopt));

  EXPECT_EQ(optional_text_to_json(std::string("/a/b\xff")), json("/a/b\xEF\xBF\xBD"));
  EXPECT_TRUE(optional_text_to_json_2(std::nullopt).is_null());
  EXPECT_EQ(json_array_to_strings(json::parse(R"([1,"x"])")), (std::vector<std::string>{"x"}));

  EXPECT_EQ(chat_clip_pair(std::string("!clip door anna (Kick)")),
            (std::pair<std::string, std::string>{"Chat-clip", "!clip door anna (Kick)"}));
  EXPECT_EQ(chat_clip_pair(std::string()), (std::pair<std::string, std::string>{"Chat-clip", ""}));
  EXPECT_FALSE(chat_clip_pair(std::nullopt));
}
