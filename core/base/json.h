// Our own JSON pull reader and writer.
//
// The reader never recurses on input: nesting is counted against a limit the
// caller gives. Every error message ends with " at line L column C", where L
// counts from 1 and C is the number of bytes of line L consumed when the
// reader stopped (0 right after a line feed): the position of the last byte
// read. Messages follow one family: "invalid type: string \"5\", expected u64",
// "invalid value: integer `-1`, expected u64", "missing field `size`",
// "duplicate field `url`", "invalid length 1, expected struct X with 2 elements",
// "trailing characters", "recursion limit exceeded", "EOF while parsing a value", …
//
// A byte-order mark is refused ("expected value"); integers beyond 64 bits are
// never turned into floats (they are reported as numbers of the wrong type).
#pragma once
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/expected.h"

namespace ov::json {

struct Error {
  std::string message;  // complete, position included
  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = ov::expected<T, Error>;

enum class Type { Null, Bool, Number, String, Array, Object };

// A number as written. `text` is always the original spelling.
struct Number {
  enum class Kind { Unsigned, Negative, Float, Big };  // Big: an integer outside the 64-bit ranges
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Negative
  double f = 0;         // Float
  std::string text;
  bool operator==(const Number&) const = default;
};

struct Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;  // in document order, duplicates kept

struct Value {
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v = nullptr;
  Type type() const { return static_cast<Type>(v.index()); }
  bool operator==(const Value&) const;
  // Convenience for writers of fixed documents.
  static Value of_u64(std::uint64_t n);
  static Value of_string(std::string s) { return Value{std::move(s)}; }
};

// A pull source for documents too large to hold whole. read() fills up to
// `cap` bytes and returns how many it gave; 0 means the end. A failure is
// reported by returning an unexpected text, which the reader passes on as
// its own error message (without a position).
class Source {
 public:
  virtual ~Source() = default;
  virtual ov::expected<std::size_t, std::string> read(char* buf, std::size_t cap) = 0;
};

struct Options {
  unsigned max_depth = 128;
};

class Reader {
 public:
  explicit Reader(std::string_view document, Options options = {});
  explicit Reader(Source& source, Options options = {});
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The type of the next value, after white space (and a ',' or ':' the
  // structure calls for has been read by next_key / next_element).
  Result<Type> peek();

  // Typed reads. When the next value has another type, the error is
  // "invalid type: <what it is>, expected <expected>".
  Result<void> read_null(std::string_view expected = "unit");
  Result<bool> read_bool(std::string_view expected = "a boolean");
  Result<std::string> read_string(std::string_view expected = "a string");
  Result<Number> read_number(std::string_view expected = "a number");
  // Integers 0..max. A negative integer or one above max (but within 64
  // bits) gives "invalid value: integer `N`, expected <expected>"; a
  // fraction, exponent or wider integer gives "invalid type".
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  Result<std::uint64_t> read_u64() { return read_unsigned(UINT64_MAX, "u64"); }
  Result<std::uint32_t> read_u32();
  Result<std::uint16_t> read_u16();

  // Objects: begin_object, then next_key until it gives nothing (the '}' has
  // been read); the value of each key must be read or skipped before the next.
  Result<void> begin_object(std::string_view expected);
  Result<std::optional<std::string>> next_key();
  // Arrays: begin_array, then next_element until it gives false (the ']' has
  // been read). end_array reads the ']' and refuses more elements with
  // "trailing characters" (a record given as too long an array).
  Result<void> begin_array(std::string_view expected);
  Result<bool> next_element();
  Result<void> end_array();

  Result<void> skip_value();
  Result<Value> read_value();

  // Only white space may remain ("trailing characters" otherwise).
  Result<void> finish();

  // "invalid type: <what the next value is>, expected <expected>": consumes
  // the next token (a whole scalar, or the opening bracket).
  Error invalid_type(std::string_view expected);
  // A message of the caller's with the current position appended.
  Error error(std::string_view message) const;

  std::uint64_t line() const;
  std::uint64_t column() const;
  unsigned depth() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How the offending value is described in type errors:
// `string "x"`, `integer `5``, `floating point `1.5``, `boolean `true``,
// `null`, `map`, `sequence`.
std::string describe(const Value& v);

// Parses one complete document (white space around it only).
Result<Value> parse(std::string_view document, Options options = {});

class Writer {
 public:
  // pretty: two-space indentation, "key": value, one element per line.
  explicit Writer(bool pretty = false);
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void string(std::string_view s);
  void u64(std::uint64_t n);
  void i64(std::int64_t n);
  void boolean(bool b);
  void null();
  void number(const Number& n);  // written as its original text
  void value(const Value& v);
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline();
  void open(char bracket, bool object);
  void close(char bracket);
  std::string out_;
  bool pretty_;
  struct Level {
    bool object;
    bool empty;
  };
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// A JSON string literal with the escapes the writer uses.
std::string quote(std::string_view s);

// How a record field may be left out: Required fields never; Optional ones
// only in the object form (the array form must hold them, as null at least);
// Defaulted ones in the object form and at the end of the array form.
enum class Presence { Required, Optional, Defaulted };

struct Field {
  std::string_view key;
  Presence presence = Presence::Required;
};

// Reads one record: an object (keys exact and in any order, unknown keys
// skipped, a key twice refused, the first missing required key named), or,
// when `array_text` is not empty, the array of its values in declaration
// order ("invalid length N, expected <array_text>" when it ends early, where
// N counts the elements found). read_field(i) reads the value of field i
// where the reader stands. Type errors expect `expected`.
template <std::size_t N, typename ReadField>
Result<void> read_record(Reader& r, std::string_view expected, std::string_view array_text,
                         const std::array<Field, N>& fields, ReadField&& read_field) {
  auto type = r.peek();
  if (!type) return ov::unexpected(type.error());
  if (*type == Type::Array && !array_text.empty()) {
    if (auto ok = r.begin_array(expected); !ok) return ok;
    for (std::size_t i = 0; i < N; ++i) {
      auto more = r.next_element();
      if (!more) return ov::unexpected(more.error());
      if (!*more) {
        // The ']' is read: every field still to come must have a default.
        for (std::size_t j = i; j < N; ++j)
          if (fields[j].presence != Presence::Defaulted)
            return ov::unexpected(r.error(fmt::format("invalid length {}, expected {}", i, array_text)));
        return {};
      }
      if (auto ok = read_field(i); !ok) return ok;
    }
    return r.end_array();
  }
  if (auto ok = r.begin_object(expected); !ok) return ok;
  std::array<bool, N> seen{};
  for (;;) {
    auto key = r.next_key();
    if (!key) return ov::unexpected(key.error());
    if (!*key) break;
    std::size_t i = 0;
    while (i < N && fields[i].key != **key) ++i;
    if (i == N) {
      if (auto ok = r.skip_value(); !ok) return ok;
      continue;
    }
    if (seen[i]) return ov::unexpected(r.error(fmt::format("duplicate field `{}`", fields[i].key)));
    seen[i] = true;
    if (auto ok = read_field(i); !ok) return ok;
  }
  for (std::size_t i = 0; i < N; ++i)
    if (!seen[i] && fields[i].presence == Presence::Required)
      return ov::unexpected(r.error(fmt::format("missing field `{}`", fields[i].key)));
  return {};
}

}  // namespace ov::json
