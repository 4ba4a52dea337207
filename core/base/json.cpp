/*
 * Turns JSON text into typed reads or a Value tree, and writes such values back as text. Bytes
 * come either from a borrowed document or chunk by chunk from a Source, and a position kept
 * alongside feeds the error messages. A caller peeks at the next type, then consumes the value;
 * opening a container pushes a level, and the key and element calls, which need an open level, pop
 * it at the closing bracket. Bytes read before an error are not given back, so a failed read
 * cannot be retried. Writer keeps a similar stack of levels to place commas and indentation.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace ov::json {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Uses the original spelling, so a number too wide for 64 bits is still shown in full. Such a
// number is called "number", not "integer", which tells it apart in type errors.
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
    case Number::Kind::Negative:
      return fmt::format("integer `{}`", n.text);
    case Number::Kind::Float:
      return fmt::format("floating point `{}`", n.text);
    case Number::Kind::Big:
      return fmt::format("number `{}`", n.text);
  }
  return {};
}

}  // namespace

// Scalars are shown with their content, strings through quote so that control characters are
// escaped; containers are only named, so the message does not grow with them.
std::string describe(const Value& v) {
  switch (v.type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return fmt::format("boolean `{}`", std::get<bool>(v.v) ? "true" : "false");
    case Type::Number:
      return describe_number(std::get<Number>(v.v));
    case Type::String:
      return fmt::format("string {}", quote(std::get<std::string>(v.v)));
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  return {};
}

// Compares the variants, so a Number must match in spelling too: 1.0 and 1.00 have the same f but
// different text, and are unequal. Objects are vectors, so the order of their keys counts.
bool Value::operator==(const Value& o) const { return v == o.v; }

Value Value::of_u64(std::uint64_t n) {
  Number num;
  num.kind = Number::Kind::Unsigned;
  num.u = n;
  // Writer::number writes nothing but the text, so it has to be filled here as well as u.
  num.text = std::to_string(n);
  return Value{std::move(num)};
}

struct Reader::Impl {
  // Input: either the whole document, or a window onto a Source's bytes.
  std::string_view data;
  std::size_t pos = 0;
  // Null when the whole document was given; refill then reports the end at once.
  Source* source = nullptr;
  // Holds the current chunk, which `data` points into. The next refill overwrites it, so bytes
  // still wanted must be copied out before then.
  std::vector<char> buf;
  bool source_done = false;
  // Once set, err returns this text in place of its own message.
  std::string source_error;

  std::uint64_t line = 1;
  std::uint64_t column = 0;
  unsigned max_depth = 128;

  // One open container. `object` picks the closing bracket and the end-of-input wording; `first`
  // stays true until a first key or element has been accepted, and decides whether a comma is due.
  struct Level {
    bool object;
    bool first;
  };
  std::vector<Level> levels;

  // Replaces the used-up window with the next chunk. Call it only when pos has reached the end of
  // data, since unread bytes would be lost. The end and a failure both set source_done, so the
  // source is not asked again afterwards.
  bool refill() {
    if (!source || source_done) return false;
    buf.resize(kChunk);
    for (;;) {
      auto got = source->read(buf.data(), buf.size());
      if (!got) {
        source_error = got.error();
        source_done = true;
        return false;
      }
      if (*got == 0) {
        source_done = true;
        return false;
      }
      // A source may give fewer bytes than asked for, so the window covers just those it gave.
      data = std::string_view(buf.data(), *got);
      pos = 0;
      return true;
    }
  }

  // Gives the next byte without consuming it, or -1 at the end. The cast to unsigned char keeps a
  // 0xff byte (255) apart from that -1.
  int peek_byte() {
    if (pos < data.size()) return static_cast<unsigned char>(data[pos]);
    if (!refill()) return -1;
    return static_cast<unsigned char>(data[pos]);
  }

  // Consumes the byte at pos, which must have been peeked so that it lies inside the window. Error
  // paths call this on the offending byte before building the message, so the column includes it:
  // in `[1 x]` the x is refused at column 4.
  void advance(unsigned char c) {
    ++pos;
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }

  int next_byte() {
    const int c = peek_byte();
    if (c >= 0) advance(static_cast<unsigned char>(c));
    return c;
  }

  // Stops on the first byte that is not white space and returns it unread; -1 means the input
  // ended or the source failed.
  int skip_ws() {
    for (;;) {
      // Runs of blanks inside the current chunk are the common case.
      while (pos < data.size()) {
        const auto b = static_cast<unsigned char>(data[pos]);
        if (b == ' ' || b == '\t' || b == '\r') {
          ++pos;
          ++column;
        } else if (b == '\n') {
          ++pos;
          ++line;
          column = 0;
        } else {
          return b;
        }
      }
      if (!refill()) return -1;
    }
  }

  // A failed source looks like the end of input to the parsing code, which then asks for an EOF
  // message. Checking source_error here puts the real cause in its place, without a position.
  Error err(std::string_view message) const {
    if (!source_error.empty()) return Error{source_error};
    return Error{fmt::format("{} at line {} column {}", message, line, column)};
  }

  Error eof_error() const {
    if (levels.empty()) return err("EOF while parsing a value");
    return err(levels.back().object ? "EOF while parsing an object" : "EOF while parsing a list");
  }

  // Judges by the first byte alone: `nx` counts as Null here and is refused only when literal
  // reads the word. On success the byte stays unread, so peeking twice gives the same answer.
  Result<Type> peek_type() {
    const int c = skip_ws();
    switch (c) {
      case -1:
        return ov::unexpected(err("EOF while parsing a value"));
      case 'n':
        return Type::Null;
      case 't':
      case 'f':
        return Type::Bool;
      case '"':
        return Type::String;
      case '[':
        return Type::Array;
      case '{':
        return Type::Object;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Type::Number;
        advance(static_cast<unsigned char>(c));
        return ov::unexpected(err("expected value"));
    }
  }

  // Checks just the letters of the word. In `nullx` the x is left behind for the next structural
  // read, or finish, to refuse.
  Result<void> literal(std::string_view word) {
    for (char expect : word) {
      const int c = next_byte();
      if (c == -1) return ov::unexpected(err("EOF while parsing a value"));
      if (c != static_cast<unsigned char>(expect)) return ov::unexpected(err("expected ident"));
    }
    return {};
  }

  Result<bool> parse_bool() {
    if (peek_byte() == 't') {
      if (auto r = literal("true"); !r) return ov::unexpected(r.error());
      return true;
    }
    if (auto r = literal("false"); !r) return ov::unexpected(r.error());
    return false;
  }

  // Follows the JSON grammar byte by byte, as a number may straddle two chunks, and collects its
  // spelling in text. The byte after the number is left unread.
  Result<Number> parse_number() {
    Number n;
    std::string& t = n.text;
    bool negative = false;
    if (peek_byte() == '-') {
      negative = true;
      t += static_cast<char>(next_byte());
    }
    int c = peek_byte();
    if (c == -1) return ov::unexpected(err("EOF while parsing a value"));
    if (c < '0' || c > '9') {
      advance(static_cast<unsigned char>(c));
      return ov::unexpected(err("invalid number"));
    }
    // A leading zero stands alone: of `01` only the 0 is taken, and the 1 is refused by whatever
    // reads next.
    if (c == '0') {
      t += static_cast<char>(next_byte());
    } else {
      while ((c = peek_byte()) >= '0' && c <= '9') t += static_cast<char>(next_byte());
    }
    const std::size_t int_len = t.size();
    bool is_float = false;
    if (peek_byte() == '.') {
      // A fraction or an exponent makes the number a Float even when its value is whole, so `1e2`
      // is not accepted as an integer.
      is_float = true;
      t += static_cast<char>(next_byte());
      c = peek_byte();
      if (c == -1) return ov::unexpected(err("EOF while parsing a value"));
      if (c < '0' || c > '9') {
        advance(static_cast<unsigned char>(c));
        return ov::unexpected(err("invalid number"));
      }
      while ((c = peek_byte()) >= '0' && c <= '9') t += static_cast<char>(next_byte());
    }
    c = peek_byte();
    if (c == 'e' || c == 'E') {
      is_float = true;
      t += static_cast<char>(next_byte());
      c = peek_byte();
      if (c == '+' || c == '-') {
        t += static_cast<char>(next_byte());
        c = peek_byte();
      }
      if (c == -1) return ov::unexpected(err("EOF while parsing a value"));
      if (c < '0' || c > '9') {
        advance(static_cast<unsigned char>(c));
        return ov::unexpected(err("invalid number"));
      }
      while ((c = peek_byte()) >= '0' && c <= '9') t += static_cast<char>(next_byte());
    }
    if (is_float) {
      n.kind = Number::Kind::Float;
      n.f = std::strtod(t.c_str(), nullptr);
      return n;
    }
    // Integers are exact or refused later: never rounded through a double.
    std::uint64_t v = 0;
    bool overflow = false;
    for (std::size_t i = negative ? 1 : 0; i < int_len; ++i) {
      const std::uint64_t d = static_cast<std::uint64_t>(t[i] - '0');
      // Tests before multiplying, as v * 10 + d would wrap. With v = 1844674407370955161, a last
      // digit 5 gives the limit 1844674407370955161 and passes (UINT64_MAX itself); a 6 lowers the
      // limit to 1844674407370955160 and overflows.
      if (v > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + d;
    }
    if (overflow) {
      n.kind = Number::Kind::Big;
    } else if (!negative) {
      n.kind = Number::Kind::Unsigned;
      n.u = v;
    } else if (v <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      n.kind = Number::Kind::Negative;
      // The magnitude 2^63 does not fit in an int64_t, so it cannot be cast and negated like the
      // others; INT64_MIN is given directly.
      n.i = v == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(v);
    } else {
      n.kind = Number::Kind::Big;
    }
    return n;
  }

  Result<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int c = next_byte();
      if (c == -1) return ov::unexpected(err("EOF while parsing a string"));
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return ov::unexpected(err("invalid escape"));
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  }

  // Reads a string whose opening quote is next.
  Result<std::string> parse_string() {
    next_byte();  // the opening quote
    std::string out;
    unsigned char high = 0;  // any byte above 0x7f copied raw
    for (;;) {
      // Copy the plain run of the current chunk in one go.
      std::size_t start = pos;
      while (pos < data.size()) {
        const auto b = static_cast<unsigned char>(data[pos]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        high |= b;
        ++pos;
      }
      // The run must be copied before peek_byte below, which may refill and overwrite the buffer.
      // The run holds no line feed, so adding its length to the column is enough.
      if (pos > start) {
        out.append(data.data() + start, pos - start);
        column += pos - start;
      }
      const int c = peek_byte();
      if (c == -1) return ov::unexpected(err("EOF while parsing a string"));
      if (c != '"' && c != '\\' && c >= 0x20) continue;  // a new chunk began
      advance(static_cast<unsigned char>(c));
      if (c == '"') break;
      if (c < 0x20) return ov::unexpected(err("control character (\\u0000-\\u001F) found while parsing a string"));
      const int e = next_byte();
      switch (e) {
        case -1:
          return ov::unexpected(err("EOF while parsing a string"));
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto h = hex4();
          if (!h) return ov::unexpected(h.error());
          std::uint32_t cp = *h;
          // A low surrogate is only valid as the second half of a pair.
          if (cp >= 0xdc00 && cp <= 0xdfff) return ov::unexpected(err("lone leading surrogate in hex escape"));
          if (cp >= 0xd800 && cp <= 0xdbff) {
            // The two reads run left to right: the second happens only when the first found the
            // backslash.
            if (next_byte() != '\\' || next_byte() != 'u') return ov::unexpected(err("unexpected end of hex escape"));
            auto lo = hex4();
            if (!lo) return ov::unexpected(lo.error());
            if (*lo < 0xdc00 || *lo > 0xdfff) return ov::unexpected(err("lone leading surrogate in hex escape"));
            cp = 0x10000 + ((cp - 0xd800) << 10) + (*lo - 0xdc00);
          }
          append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return ov::unexpected(err("invalid escape"));
      }
    }
    // Escapes always give valid UTF-8: only raw bytes above 0x7f need the check.
    if ((high & 0x80) && !is_valid_utf8(out)) return ov::unexpected(err("invalid unicode code point"));
    return out;
  }

  // Reads the bracket before checking the limit, so the error position includes it. With max_depth
  // 128 the 128th nested container opens and the 129th is refused; 0 refuses them all.
  Result<void> open(bool object) {
    next_byte();
    if (levels.size() + 1 > max_depth) return ov::unexpected(err("recursion limit exceeded"));
    levels.push_back({object, true});
    return {};
  }

  // Reads the comma if one is due, the key and its colon, and stops before the value. An empty
  // optional means the brace was read and the level popped.
  Result<std::optional<std::string>> next_key() {
    Level& top = levels.back();
    int c = skip_ws();
    if (c == -1) return ov::unexpected(eof_error());
    if (top.first) {
      if (c == '}') {
        next_byte();
        levels.pop_back();
        return std::optional<std::string>{};
      }
    } else {
      if (c == '}') {
        next_byte();
        levels.pop_back();
        return std::optional<std::string>{};
      }
      if (c != ',') {
        advance(static_cast<unsigned char>(c));
        return ov::unexpected(err("expected `,` or `}`"));
      }
      next_byte();
      c = skip_ws();
      if (c == -1) return ov::unexpected(eof_error());
      if (c == '}') {
        advance('}');
        // Reached only after a comma, so `{"a":1,}` fails here while `{}` is accepted above.
        return ov::unexpected(err("trailing comma"));
      }
    }
    if (c != '"') {
      advance(static_cast<unsigned char>(c));
      return ov::unexpected(err("key must be a string"));
    }
    auto key = parse_string();
    if (!key) return ov::unexpected(key.error());
    c = skip_ws();
    if (c == -1) return ov::unexpected(eof_error());
    if (c != ':') {
      advance(static_cast<unsigned char>(c));
      return ov::unexpected(err("expected `:`"));
    }
    next_byte();
    // Nothing has been pushed or popped since `top` was taken, so the reference still names this
    // object's level.
    top.first = false;
    return std::optional<std::string>{std::move(*key)};
  }

  // Returns true with the reader before an element, or false once the bracket is read and the
  // level popped.
  Result<bool> next_element() {
    Level& top = levels.back();
    int c = skip_ws();
    if (c == -1) return ov::unexpected(eof_error());
    if (c == ']') {
      next_byte();
      levels.pop_back();
      return false;
    }
    // No comma is due before the first element. A stray one, as in `[,1]`, is left for the value
    // read to refuse with "expected value".
    if (top.first) {
      top.first = false;
      return true;
    }
    if (c != ',') {
      advance(static_cast<unsigned char>(c));
      return ov::unexpected(err("expected `,` or `]`"));
    }
    next_byte();
    c = skip_ws();
    if (c == -1) return ov::unexpected(eof_error());
    if (c == ']') {
      advance(']');
      return ov::unexpected(err("trailing comma"));
    }
    return true;
  }

  // Reads one scalar (the next value is not a container).
  Result<Value> scalar(Type t) {
    switch (t) {
      case Type::Null: {
        if (auto r = literal("null"); !r) return ov::unexpected(r.error());
        return Value{nullptr};
      }
      case Type::Bool: {
        auto b = parse_bool();
        if (!b) return ov::unexpected(b.error());
        return Value{*b};
      }
      case Type::Number: {
        auto n = parse_number();
        if (!n) return ov::unexpected(n.error());
        return Value{std::move(*n)};
      }
      case Type::String: {
        auto s = parse_string();
        if (!s) return ov::unexpected(s.error());
        return Value{std::move(*s)};
      }
      default:
        break;
    }
    return Value{};
  }
};

Reader::Reader(std::string_view document, Options options) : impl_(std::make_unique<Impl>()) {
  // The document is viewed, not copied, so its bytes must outlive the Reader.
  impl_->data = document;
  impl_->max_depth = options.max_depth;
}

Reader::Reader(Source& source, Options options) : impl_(std::make_unique<Impl>()) {
  // Only the address is kept, so the source must outlive the Reader. The window starts empty, and
  // the first peek therefore fetches the first chunk.
  impl_->source = &source;
  impl_->max_depth = options.max_depth;
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Reader::~Reader() = default;

std::uint64_t Reader::line() const { return impl_->line; }
std::uint64_t Reader::column() const { return impl_->column; }
unsigned Reader::depth() const { return static_cast<unsigned>(impl_->levels.size()); }

Error Reader::error(std::string_view message) const { return impl_->err(message); }

Result<Type> Reader::peek() { return impl_->peek_type(); }

// Consumes the value to describe it, so the position falls at its end. If the scalar itself is
// malformed, that error is returned instead. An opening bracket is read without pushing a level,
// so reading cannot continue after this call.
Error Reader::invalid_type(std::string_view expected) {
  auto t = impl_->peek_type();
  if (!t) return t.error();
  std::string what;
  if (*t == Type::Array || *t == Type::Object) {
    impl_->next_byte();
    what = *t == Type::Array ? "sequence" : "map";
  } else {
    auto v = impl_->scalar(*t);
    if (!v) return v.error();
    what = describe(*v);
  }
  return impl_->err(fmt::format("invalid type: {}, expected {}", what, expected));
}

Result<void> Reader::read_null(std::string_view expected) {
  auto t = peek();
  if (!t) return ov::unexpected(t.error());
  if (*t != Type::Null) return ov::unexpected(invalid_type(expected));
  return impl_->literal("null");
}

Result<bool> Reader::read_bool(std::string_view expected) {
  auto t = peek();
  if (!t) return ov::unexpected(t.error());
  if (*t != Type::Bool) return ov::unexpected(invalid_type(expected));
  return impl_->parse_bool();
}

Result<std::string> Reader::read_string(std::string_view expected) {
  auto t = peek();
  if (!t) return ov::unexpected(t.error());
  if (*t != Type::String) return ov::unexpected(invalid_type(expected));
  return impl_->parse_string();
}

Result<Number> Reader::read_number(std::string_view expected) {
  auto t = peek();
  if (!t) return ov::unexpected(t.error());
  if (*t != Type::Number) return ov::unexpected(invalid_type(expected));
  return impl_->parse_number();
}

Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return ov::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::Unsigned:
      // An integer above max shares the "invalid value" message with negative ones: read_u16 on
      // 70000 gives "invalid value: integer `70000`, expected u16".
      if (n->u <= max) return n->u;
      [[fallthrough]];
    case Number::Kind::Negative:
      return ov::unexpected(impl_->err(fmt::format("invalid value: {}, expected {}", describe_number(*n), expected)));
    case Number::Kind::Float:
    case Number::Kind::Big:
      break;
  }
  return ov::unexpected(impl_->err(fmt::format("invalid type: {}, expected {}", describe_number(*n), expected)));
}

Result<std::uint32_t> Reader::read_u32() {
  auto v = read_unsigned(UINT32_MAX, "u32");
  if (!v) return ov::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

Result<std::uint16_t> Reader::read_u16() {
  auto v = read_unsigned(UINT16_MAX, "u16");
  if (!v) return ov::unexpected(v.error());
  return static_cast<std::uint16_t>(*v);
}

Result<void> Reader::begin_object(std::string_view expected) {
  auto t = peek();
  if (!t) return ov::unexpected(t.error());
  if (*t != Type::Object) return ov::unexpected(invalid_type(expected));
  return impl_->open(true);
}

Result<std::optional<std::string>> Reader::next_key() { return impl_->next_key(); }

Result<void> Reader::begin_array(std::string_view expected) {
  auto t = peek();
  if (!t) return ov::unexpected(t.error());
  if (*t != Type::Array) return ov::unexpected(invalid_type(expected));
  return impl_->open(false);
}

Result<bool> Reader::next_element() { return impl_->next_element(); }

// For a caller that has read as many elements as it wants. A comma here announces one more
// element, hence the separate message.
Result<void> Reader::end_array() {
  const int c = impl_->skip_ws();
  if (c == -1) return ov::unexpected(impl_->eof_error());
  if (c == ']') {
    impl_->next_byte();
    impl_->levels.pop_back();
    return {};
  }
  impl_->advance(static_cast<unsigned char>(c));
  if (c == ',') return ov::unexpected(impl_->err("trailing characters"));
  return ov::unexpected(impl_->err("expected `,` or `]`"));
}

// Skipped content is still parsed in full, so a bad escape or number inside it is an error. Nested
// containers are walked with the level stack rather than by recursion.
Result<void> Reader::skip_value() {
  auto t = peek();
  if (!t) return ov::unexpected(t.error());
  if (*t != Type::Array && *t != Type::Object) {
    auto v = impl_->scalar(*t);
    if (!v) return ov::unexpected(v.error());
    return {};
  }
  // The skipped container is finished when the stack is back at this height; levels the caller had
  // open stay untouched.
  const std::size_t base = impl_->levels.size();
  if (auto r = impl_->open(*t == Type::Object); !r) return r;
  while (impl_->levels.size() > base) {
    bool more;
    if (impl_->levels.back().object) {
      auto k = impl_->next_key();
      if (!k) return ov::unexpected(k.error());
      more = k->has_value();
    } else {
      auto e = impl_->next_element();
      if (!e) return ov::unexpected(e.error());
      more = *e;
    }
    // The level has already been popped; the loop condition decides whether an enclosing container
    // remains to be walked.
    if (!more) continue;
    auto vt = peek();
    if (!vt) return ov::unexpected(vt.error());
    if (*vt == Type::Array || *vt == Type::Object) {
      if (auto r = impl_->open(*vt == Type::Object); !r) return r;
    } else {
      auto v = impl_->scalar(*vt);
      if (!v) return ov::unexpected(v.error());
    }
  }
  return {};
}

// Builds the tree from the inside out. For `{"a":[1]}` the array waits on the stack with its key
// "a", receives 1, and at its bracket is moved into the object below it, which is then returned.
Result<Value> Reader::read_value() {
  auto t = peek();
  if (!t) return ov::unexpected(t.error());
  if (*t != Type::Array && *t != Type::Object) return impl_->scalar(*t);

  // Containers are built on an explicit stack: input depth never becomes
  // call depth.
  struct Building {
    Value value;
    std::string key;  // the key this value will have in its parent object
  };
  // Grows and shrinks together with the reader's levels above `base`, so its top is the container
  // now being filled.
  std::vector<Building> stack;
  const std::size_t base = impl_->levels.size();
  auto open = [&](Type type, std::string key) -> Result<void> {
    // The level is pushed first: if the depth limit refuses it, the stack is left unchanged.
    if (auto r = impl_->open(type == Type::Object); !r) return r;
    Building b;
    if (type == Type::Object)
      b.value.v = Object{};
    else
      b.value.v = Array{};
    b.key = std::move(key);
    stack.push_back(std::move(b));
    return {};
  };
  // Moves a finished value into the container on top of the stack. The key is ignored for arrays;
  // for objects the pair is appended with no search for an earlier equal key.
  auto attach = [&](Value v, std::string key) {
    Value& parent = stack.back().value;
    if (auto* obj = std::get_if<Object>(&parent.v))
      obj->emplace_back(std::move(key), std::move(v));
    else
      std::get<Array>(parent.v).push_back(std::move(v));
  };
  if (auto r = open(*t, {}); !r) return ov::unexpected(r.error());
  for (;;) {
    std::string key;
    bool more;
    if (impl_->levels.back().object) {
      auto k = impl_->next_key();
      if (!k) return ov::unexpected(k.error());
      more = k->has_value();
      if (more) key = std::move(**k);
    } else {
      auto e = impl_->next_element();
      if (!e) return ov::unexpected(e.error());
      more = *e;
    }
    if (!more) {
      Building done = std::move(stack.back());
      stack.pop_back();
      // An empty stack means the outermost container has just closed, so there is no parent to
      // attach it to.
      if (stack.empty() || impl_->levels.size() == base) return std::move(done.value);
      attach(std::move(done.value), std::move(done.key));
      continue;
    }
    auto vt = peek();
    if (!vt) return ov::unexpected(vt.error());
    if (*vt == Type::Array || *vt == Type::Object) {
      if (auto r = open(*vt, std::move(key)); !r) return ov::unexpected(r.error());
    } else {
      auto v = impl_->scalar(*vt);
      if (!v) return ov::unexpected(v.error());
      attach(std::move(*v), std::move(key));
    }
  }
}

// The end of input and a failed source both give -1, so the source error must be checked before
// reporting success.
Result<void> Reader::finish() {
  const int c = impl_->skip_ws();
  if (c == -1) {
    if (!impl_->source_error.empty()) return ov::unexpected(Error{impl_->source_error});
    return {};
  }
  impl_->advance(static_cast<unsigned char>(c));
  return ov::unexpected(impl_->err("trailing characters"));
}

// The resulting Value owns its strings, so it may outlive the document.
Result<Value> parse(std::string_view document, Options options) {
  Reader r(document, options);
  auto v = r.read_value();
  if (!v) return v;
  if (auto f = r.finish(); !f) return ov::unexpected(f.error());
  return v;
}

std::string quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    // With a signed char, bytes above 0x7f would be negative and pass for control characters in
    // the test below; as unsigned they are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

Writer::Writer(bool pretty) : pretty_(pretty) {}

// Indents by the levels open at the time of the call, so callers push or pop around it
// accordingly.
void Writer::newline() {
  out_ += '\n';
  out_.append(levels_.size() * 2, ' ');
}

// Runs before each key and value to write the separator it needs. A value right after its key
// needs none, as key has already written the comma and colon; otherwise a comma precedes all but
// the first entry of a container. At the top level nothing is written.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& l = levels_.back();
  if (!l.empty) out_ += ',';
  l.empty = false;
  if (pretty_) newline();
}

void Writer::open(char bracket, bool object) {
  // Must come before the push, so that the comma and indentation belong to the parent container.
  before_value();
  out_ += bracket;
  levels_.push_back({object, true});
}

// Needs an open level. Popping before the newline lines the bracket up with the parent's
// indentation; an empty container stays on one line, as `{}` or `[]`.
void Writer::close(char bracket) {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (pretty_ && !empty) newline();
  out_ += bracket;
}

void Writer::begin_object() { open('{', true); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('[', false); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view k) {
  before_value();
  out_ += quote(k);
  out_ += pretty_ ? ": " : ":";
  // Tells the next before_value to skip the comma and newline; a value must follow before another
  // key.
  after_key_ = true;
}

void Writer::string(std::string_view s) {
  before_value();
  out_ += quote(s);
}

void Writer::u64(std::uint64_t n) {
  before_value();
  out_ += std::to_string(n);
}

void Writer::i64(std::int64_t n) {
  before_value();
  out_ += std::to_string(n);
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

// Copies the text unchanged, so `1.00` or an integer beyond 64 bits survives a round trip. A
// Number built by hand must have its text filled in.
void Writer::number(const Number& n) {
  before_value();
  out_ += n.text;
}

// Recurses once per nesting level, so call depth follows the depth of the tree; for one built by
// parse, max_depth bounds it.
void Writer::value(const Value& v) {
  switch (v.type()) {
    case Type::Null:
      null();
      break;
    case Type::Bool:
      boolean(std::get<bool>(v.v));
      break;
    case Type::Number:
      number(std::get<Number>(v.v));
      break;
    case Type::String:
      string(std::get<std::string>(v.v));
      break;
    case Type::Array:
      begin_array();
      for (const auto& e : std::get<Array>(v.v)) value(e);
      end_array();
      break;
    case Type::Object:
      begin_object();
      for (const auto& [k, e] : std::get<Object>(v.v)) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

}  // namespace ov::json
