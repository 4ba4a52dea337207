/*
 * Pins down the JSON reader, the whole-text parse and the writer by exact results, including the
 * full wording, line and column of each refusal. Tables of small documents go through parse_error
 * or straight into a Reader, and the expected messages are compared as plain strings. A Reader is
 * driven in order: begin a container, ask for the next key or element, consume its value, then
 * finish. The streaming tests feed a Reader from a Source in small pieces, or from one that fails,
 * and the writer test parses its own output back.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace ov::json {
namespace {

// A source that hands out the document a few bytes at a time, so every
// chunk boundary a reader can meet is met.
class TrickleSource : public Source {
 public:
  TrickleSource(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}
  ov::expected<std::size_t, std::string> read(char* buf, std::size_t cap) override {
    // The smallest of the reader's room, the step and the bytes left. Seven bytes with a step of 3
    // arrive as 3, 3 and 1, and after that each call returns 0, which stands for the end of the
    // text.
    const std::size_t n = std::min({cap, step_, text_.size() - at_});
    std::memcpy(buf, text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t step_;
  std::size_t at_ = 0;
};

// Folds success into the string "ok", so accepted and refused documents can be checked by the same
// comparison.
std::string parse_error(std::string_view doc, Options o = {}) {
  auto v = parse(doc, o);
  return v ? std::string("ok") : v.error().message;
}

TEST(JsonReader, SyntaxErrorsNameThePositionOfTheLastByteRead) {
  struct Case {
    const char* doc;
    const char* message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1,\n2", "EOF while parsing a list at line 2 column 1"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul!", "expected ident at line 1 column 4"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"01", "trailing characters at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"?", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.doc), c.message) << c.doc;
}

TEST(JsonReader, NestingLimitComesFromTheCaller) {
  // 128 open brackets are the deepest nesting the default options accept. One more is refused as
  // soon as it is read, which is why the error stands at column 129 and not at the end of the
  // text.
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(parse_error(ok), "ok");
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");
  // With a limit of 2, the third bracket is already too deep, though the document is otherwise
  // well formed.
  EXPECT_EQ(parse_error("[[[]]]", Options{2}), "recursion limit exceeded at line 1 column 3");
  // Skipping a value counts the same levels.
  Reader r(deep);
  EXPECT_FALSE(r.skip_value().has_value());
}

// Two kinds of "too large" are told apart. 18446744073709551616 is one above the 64-bit range, so
// it is reported as a number with its digits kept; 70000 fits 64 bits but exceeds the caller's
// 65535, so it is an invalid value. Scalars are read whole before they are refused, whereas an
// array or object is refused at its first byte, column 1.
TEST(JsonReader, UnsignedReadsKeepIntegersExact) {
  struct Case {
    const char* doc;
    std::uint64_t max;
    const char* expected;
    const char* message;  // nullptr: accepted
    std::uint64_t value;
  } cases[] = {
      {"18446744073709551615", UINT64_MAX, "u64", nullptr, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, "u64",
       "invalid type: number `18446744073709551616`, expected u64 at line 1 column 20", 0},
      {"-1", UINT64_MAX, "u64", "invalid value: integer `-1`, expected u64 at line 1 column 2", 0},
      {"1.0", UINT64_MAX, "u64", "invalid type: floating point `1.0`, expected u64 at line 1 column 3", 0},
      {"1e3", UINT64_MAX, "u64", "invalid type: floating point `1e3`, expected u64 at line 1 column 3", 0},
      {"65535", 65535, "u16", nullptr, 65535},
      {"70000", 65535, "u16", "invalid value: integer `70000`, expected u16 at line 1 column 5", 0},
      {"\"5\"", UINT64_MAX, "u64", "invalid type: string \"5\", expected u64 at line 1 column 3", 0},
      {"null", UINT64_MAX, "u64", "invalid type: null, expected u64 at line 1 column 4", 0},
      {"true", UINT64_MAX, "u64", "invalid type: boolean `true`, expected u64 at line 1 column 4", 0},
      {"[1]", UINT64_MAX, "u64", "invalid type: sequence, expected u64 at line 1 column 1", 0},
      {"{}", UINT64_MAX, "u64", "invalid type: map, expected u64 at line 1 column 1", 0},
  };
  for (const auto& c : cases) {
    Reader r(c.doc);
    auto v = r.read_unsigned(c.max, c.expected);
    // A null message marks a row that must be accepted; only then does the row's value count.
    if (c.message) {
      ASSERT_FALSE(v.has_value()) << c.doc;
      EXPECT_EQ(v.error().message, c.message);
    } else {
      ASSERT_TRUE(v.has_value()) << c.doc << ": " << v.error().message;
      EXPECT_EQ(*v, c.value);
    }
  }
}

TEST(JsonReader, WalksRecordsAndArrays) {
  Reader r("{\"a\": [1, \"x\", {\"k\": null}], \"b\": true, \"c\": \"\\u00e9\\ud83d\\ude00\"}");
  ASSERT_TRUE(r.begin_object("struct T"));
  std::vector<std::string> keys;
  for (;;) {
    // Three outcomes come back: an error, an empty optional once the object has closed, or a key.
    // The error has to be ruled out before the optional inside is looked at.
    auto k = r.next_key();
    ASSERT_TRUE(k) << k.error().message;
    if (!*k) break;
    keys.push_back(**k);
    if (**k == "c") {
      EXPECT_EQ(*r.read_string(), "\xc3\xa9\xf0\x9f\x98\x80");
    } else {
      // The value must be consumed before the next key is asked for. For "a" this one call passes
      // over the whole array, the nested object included.
      ASSERT_TRUE(r.skip_value());
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(r.finish());
  // Each opened level has been closed again, so the depth is back where it started.
  EXPECT_EQ(r.depth(), 0u);
}

TEST(JsonReader, EndArrayRefusesExtraElementsAsTrailingCharacters) {
  Reader r("[1, 2, 3]");
  ASSERT_TRUE(r.begin_array("struct P with 2 elements"));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(*r.next_element());
    ASSERT_TRUE(r.read_u64());
  }
  // Only two of three elements were taken, so the next byte is the comma at column 6 where the
  // closing bracket should be.
  auto end = r.end_array();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "trailing characters at line 1 column 6");
}

TEST(JsonReader, StreamingGivesTheSameResultsAsWholeText) {
  // One valid document and two broken ones, so both values and error positions are compared. The
  // two-byte letter in "caf\xc3\xa9" is cut in half when the step is 1.
  const std::string docs[] = {
      "{\"name\": \"caf\xc3\xa9\", \"list\": [1, -2, 3.5, 18446744073709551616, true, null],\n \"deep\": "
      "{\"x\": {\"y\": \"\\\"q\\\"\"}}}",
      "[1, 2,\n 3,]",
      "{\"a\": \"unterminated",
  };
  for (const auto& doc : docs) {
    auto whole = parse(doc);
    for (std::size_t step : {1u, 2u, 3u, 7u}) {
      TrickleSource src(doc, step);
      Reader r(src);
      auto v = r.read_value();
      if (v) {
        // read_value stops after one value, while parse also refuses trailing characters; finish
        // adds that check, so the two ways are comparable.
        auto f = r.finish();
        ASSERT_TRUE(f);
      }
      // Both must agree on success before either the values or the messages are compared.
      ASSERT_EQ(v.has_value(), whole.has_value()) << doc;
      if (v)
        EXPECT_EQ(*v, *whole);
      else
        EXPECT_EQ(v.error().message, whole.error().message);
    }
  }
}

TEST(JsonReader, SourceFailureIsPassedOnWithoutAPosition) {
  class Failing : public Source {
   public:
    ov::expected<std::size_t, std::string> read(char* buf, std::size_t) override {
      // The first read delivers an array that is still open, which forces the reader to come back
      // for more and meet the failure in the middle of a value.
      if (calls_++ == 0) {
        std::memcpy(buf, "[1,", 3);
        return 3;
      }
      return ov::unexpected(std::string("the file can't be read"));
    }
    int calls_ = 0;
  } src;
  Reader r(src);
  auto v = r.read_value();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "the file can't be read");
}

TEST(JsonWriter, PrettyAndCompactForms) {
  auto v = parse("{\"schema\":1,\"list\":[\"a\",{}],\"empty\":[],\"o\":{\"k\":null,\"t\":\"x\\ny\\u0001\"}}");
  ASSERT_TRUE(v);
  Writer compact;
  compact.value(*v);
  EXPECT_EQ(compact.text(),
            "{\"schema\":1,\"list\":[\"a\",{}],\"empty\":[],\"o\":{\"k\":null,\"t\":\"x\\ny\\u0001\"}}");
  Writer pretty(true);
  pretty.value(*v);
  // Empty arrays and objects stay on one line even in the pretty form; only containers with
  // content are broken up and indented by two blanks a level.
  EXPECT_EQ(pretty.text(),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"list\": [\n"
            "    \"a\",\n"
            "    {}\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"o\": {\n"
            "    \"k\": null,\n"
            "    \"t\": \"x\\ny\\u0001\"\n"
            "  }\n"
            "}");
  // Indentation must not change the meaning: parsing the pretty text gives back an equal value.
  EXPECT_EQ(*parse(pretty.text()), *v);
}

}  // namespace
}  // namespace ov::json
