#include "poller/attention.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace solvane {

namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxDepth = 127;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A strict reader on the SAX events: no document is built, only the two
// members of interest are kept, and every rule is checked as its event
// arrives so that a rejected body stops the parse at once.
class AttentionReader {
 public:
  bool null() { return scalar("null", Kind::Null); }
  bool boolean(bool) { return scalar("a boolean", Kind::Other); }
  bool number_integer(json::number_integer_t) { return scalar("a negative integer", Kind::Other); }
  bool number_unsigned(json::number_unsigned_t value) {
    if (slot() == Slot::CountValue) {
      out_.counts.insert_or_assign(std::move(count_key_), value);
      return value_done();
    }
    return scalar("an integer", Kind::Other);
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    return scalar("a number with a fraction, an exponent or beyond 2^64-1", Kind::Other);
  }
  bool string(json::string_t& value) {
    if (slot() == Slot::Version) {
      out_.attention_version = std::move(value);
      return value_done();
    }
    return scalar("a string", Kind::Other);
  }

  bool start_object(std::size_t) {
    switch (slot()) {
      case Slot::Top:
        return push(Frame::TopObject);
      case Slot::Counts:
        return push(Frame::Counts);
      case Slot::Ignore:
        return push(Frame::Skip);
      default:
        return wrong_kind("an object");
    }
  }
  bool start_array(std::size_t) {
    switch (slot()) {
      case Slot::Top:
        return push(Frame::TopArray);
      case Slot::Ignore:
        return push(Frame::Skip);
      default:
        return wrong_kind("an array");
    }
  }
  bool end_object() { return pop(); }
  bool end_array() { return pop(); }

  bool key(json::string_t& name) {
    switch (stack_.back()) {
      case Frame::TopObject:
        if (name == "counts") return claim(seen_counts_, Slot::Counts, "counts");
        if (name == "attention_version") return claim(seen_version_, Slot::Version, "attention_version");
        member_ = Slot::Ignore;
        return true;
      case Frame::Counts:
        count_key_ = std::move(name);
        return true;
      default:
        return true;
    }
  }

  bool syntax_error(std::string reason) { return reject(std::move(reason)); }

  AttentionResponse take() { return std::move(out_); }
  const std::string& reason() const { return reason_; }

 private:
  enum class Frame : unsigned char { TopObject, TopArray, Counts, Skip };
  // What the next value is read as.
  enum class Slot : unsigned char { Top, Counts, Version, CountValue, Ignore, Excess };
  enum class Kind : unsigned char { Null, Other };

  Slot slot() const {
    if (stack_.empty()) return Slot::Top;
    switch (stack_.back()) {
      case Frame::TopObject:
        return member_;
      case Frame::TopArray:
        return array_index_ == 0 ? Slot::Counts : array_index_ == 1 ? Slot::Version : Slot::Excess;
      case Frame::Counts:
        return Slot::CountValue;
      case Frame::Skip:
        break;
    }
    return Slot::Ignore;
  }

  bool scalar(std::string_view what, Kind kind) {
    const Slot s = slot();
    if (s == Slot::Ignore) return true;
    if (s == Slot::Version && kind == Kind::Null) {
      out_.attention_version.reset();
      return value_done();
    }
    return wrong_kind(what);
  }

  bool wrong_kind(std::string_view what) {
    switch (slot()) {
      case Slot::Top:
        return reject(fmt::format("invalid type: {}, expected {}", what, describe_attention_response()));
      case Slot::Counts:
        return reject(fmt::format("invalid type: {}, expected a map for \"counts\"", what));
      case Slot::Version:
        return reject(fmt::format("invalid type: {}, expected a string for \"attention_version\"", what));
      case Slot::CountValue:
        return reject(
            fmt::format("invalid type: {}, expected an integer 0..2^64-1 for count \"{}\"", what, count_key_));
      case Slot::Excess:
        return reject(fmt::format("invalid length: more than 2 elements, expected {}", describe_attention_response()));
      case Slot::Ignore:
        break;
    }
    return true;
  }

  bool claim(bool& seen, Slot slot, std::string_view name) {
    if (seen) return reject(fmt::format("duplicate field `{}`", name));
    seen = true;
    member_ = slot;
    return true;
  }

  bool push(Frame f) {
    if (stack_.size() >= kMaxDepth) return reject("recursion limit exceeded");
    stack_.push_back(f);
    return true;
  }

  bool pop() {
    stack_.pop_back();
    return value_done();
  }

  // A whole value has been read in the current container.
  bool value_done() {
    if (!stack_.empty() && stack_.back() == Frame::TopArray) ++array_index_;
    return true;
  }

  bool reject(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }

  std::vector<Frame> stack_;
  Slot member_ = Slot::Ignore;
  std::size_t array_index_ = 0;
  bool seen_counts_ = false;
  bool seen_version_ = false;
  std::string count_key_;
  AttentionResponse out_;
  std::string reason_;
};

// Reads one JSON text with the library's lexer and hands its events to the
// reader. The library's own grammar loop fails the whole text on a number
// beyond the range of a double before any handler sees it; here such a
// number arrives as an infinite number_float like any other, so the reader
// alone decides by where it stands: discarded in an ignored member, rejected
// wherever a value is kept. The grammar is that loop's otherwise, so every
// other text is accepted or rejected as before. Nesting is bounded by the
// reader's depth rule before each descent.
class JsonEvents {
  using Input =
      decltype(nlohmann::detail::input_adapter(static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)));
  using Lexer = nlohmann::detail::lexer<json, Input>;
  using Token = Lexer::token_type;

 public:
  JsonEvents(std::string_view text, AttentionReader& reader)
      : lexer_(nlohmann::detail::input_adapter(text.data(), text.data() + text.size())), reader_(reader) {}

  bool read_text() {
    if (!value(next())) return false;
    return next() == Token::end_of_input || unexpected("end of input");
  }

 private:
  static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

  Token next() { return token_ = lexer_.scan(); }

  bool value(Token t) {
    switch (t) {
      case Token::begin_object:
        return object();
      case Token::begin_array:
        return array();
      case Token::literal_null:
        return reader_.null();
      case Token::literal_true:
        return reader_.boolean(true);
      case Token::literal_false:
        return reader_.boolean(false);
      case Token::value_string:
        return reader_.string(lexer_.get_string());
      case Token::value_unsigned:
        return reader_.number_unsigned(lexer_.get_number_unsigned());
      case Token::value_integer:
        return reader_.number_integer(lexer_.get_number_integer());
      case Token::value_float:
        return reader_.number_float(lexer_.get_number_float(), lexer_.get_string());
      default:
        return unexpected("a value");
    }
  }

  bool object() {
    if (!reader_.start_object(kUnknownSize)) return false;
    Token t = next();
    if (t == Token::end_object) return reader_.end_object();
    for (;;) {
      if (t != Token::value_string) return unexpected("a member name");
      if (!reader_.key(lexer_.get_string())) return false;
      if (next() != Token::name_separator) return unexpected("':'");
      if (!value(next())) return false;
      t = next();
      if (t == Token::end_object) return reader_.end_object();
      if (t != Token::value_separator) return unexpected("',' or '}'");
      t = next();
    }
  }

  bool array() {
    if (!reader_.start_array(kUnknownSize)) return false;
    Token t = next();
    if (t == Token::end_array) return reader_.end_array();
    for (;;) {
      if (!value(t)) return false;
      t = next();
      if (t == Token::end_array) return reader_.end_array();
      if (t != Token::value_separator) return unexpected("',' or ']'");
      t = next();
    }
  }

  bool unexpected(std::string_view expected) {
    const std::size_t at = lexer_.get_position().chars_read_total;
    if (token_ == Token::parse_error) {
      return reader_.syntax_error(fmt::format("syntax error at byte {}: {}", at, lexer_.get_error_message()));
    }
    return reader_.syntax_error(
        fmt::format("syntax error at byte {}: {}, expected {}", at, Lexer::token_type_name(token_), expected));
  }

  Lexer lexer_;
  AttentionReader& reader_;
  Token token_ = Token::uninitialized;
};

}  // namespace

std::string_view describe_attention_response() { return "struct AttentionResponse"; }

shell::Expected<AttentionResponse> parse_attention_response(std::string_view body) {
  // The JSON library skips a leading byte-order mark on its own; the reply
  // must not carry one.
  if (body.starts_with(kByteOrderMark)) return shell::fail("byte-order mark before the value");
  // The library's lexer takes a NUL byte for the end of the input, which
  // would let anything after one through; JSON allows none anywhere.
  if (body.find('\0') != std::string_view::npos) return shell::fail("NUL byte in the body");
  AttentionReader reader;
  if (!JsonEvents(body, reader).read_text()) {
    return shell::fail(reader.reason().empty() ? "invalid JSON" : reader.reason());
  }
  return reader.take();
}

}  // namespace solvane
