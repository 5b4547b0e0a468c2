#include "quor/session_store/json_shape.hpp"

#include <vector>

namespace quor::session_store {
namespace {

class ShapeChecker {
 public:
  explicit ShapeChecker(std::string_view text)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())), p_(begin_), end_(begin_ + text.size()) {}

  JsonShape run() {
    JsonShape out;
    skip_space();
    out.is_object = p_ < end_ && *p_ == '{';
    out.valid = document();
    if (!out.valid) out.error = error_;
    return out;
  }

 private:
  bool fail(const char* what) {
    error_ = std::string(what) + " at byte " + std::to_string(p_ - begin_);
    return false;
  }

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool expect(unsigned char c, const char* what) {
    if (p_ >= end_ || *p_ != c) return fail(what);
    ++p_;
    return true;
  }

  // Containers are kept on an explicit stack, so deep nesting cannot exhaust the thread's stack.
  bool document() {
    std::vector<unsigned char> open;
    while (true) {
      // A value is expected here.
      skip_space();
      if (p_ >= end_) return fail("unexpected end of input");
      const unsigned char c = *p_;
      bool scalar_done = true;
      if (c == '{' || c == '[') {
        ++p_;
        skip_space();
        if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
        } else {
          open.push_back(c);
          if (c == '{' && !member_key()) return false;
          scalar_done = false;
        }
      } else if (c == '"') {
        if (!string()) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number()) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else {
        return fail("unexpected character");
      }
      if (!scalar_done) continue;

      // A value just ended: close containers until one wants another value.
      while (true) {
        skip_space();
        if (open.empty()) return p_ == end_ || fail("unexpected content after the value");
        const unsigned char kind = open.back();
        const unsigned char close = kind == '{' ? '}' : ']';
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          if (kind == '{' && !member_key()) return false;
          break;
        }
        if (p_ < end_ && *p_ == close) {
          ++p_;
          open.pop_back();
          continue;
        }
        return fail(kind == '{' ? "expected ',' or '}' after an object member" : "expected ',' or ']' in an array");
      }
    }
  }

  bool member_key() {
    skip_space();
    if (p_ >= end_ || *p_ != '"') return fail("expected a member name");
    if (!string()) return false;
    skip_space();
    return expect(':', "expected ':' after a member name");
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word) {
      return fail("invalid literal");
    }
    p_ += word.size();
    return true;
  }

  bool digits() {
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return true;
  }

  bool number() {
    if (*p_ == '-') ++p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  int hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      unsigned char c = p_[i];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    p_ += 4;
    return v;
  }

  bool escape() {
    ++p_;  // the backslash
    if (p_ >= end_) return fail("unterminated string");
    unsigned char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u': {
        int cp = hex4();
        if (cp < 0) return fail("invalid \\u escape");
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate in \\u escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("unpaired high surrogate in \\u escape");
          p_ += 2;
          int low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired high surrogate in \\u escape");
        }
        return true;
      }
      default:
        --p_;
        return fail("invalid escape");
    }
  }

  bool continuation(int n, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (end_ - p_ < n + 1) return fail("invalid UTF-8");
    if (p_[1] < lo || p_[1] > hi) return fail("invalid UTF-8");
    for (int i = 2; i <= n; ++i) {
      if ((p_[i] & 0xC0) != 0x80) return fail("invalid UTF-8");
    }
    p_ += n + 1;
    return true;
  }

  bool utf8_sequence() {
    const unsigned char b = *p_;
    if (b >= 0xC2 && b <= 0xDF) return continuation(1);
    if (b == 0xE0) return continuation(2, 0xA0, 0xBF);
    if (b == 0xED) return continuation(2, 0x80, 0x9F);  // no surrogates
    if (b >= 0xE1 && b <= 0xEF) return continuation(2);
    if (b == 0xF0) return continuation(3, 0x90, 0xBF);
    if (b >= 0xF1 && b <= 0xF3) return continuation(3);
    if (b == 0xF4) return continuation(3, 0x80, 0x8F);
    return fail("invalid UTF-8");
  }

  bool string() {
    ++p_;  // the opening quote
    while (true) {
      // The common case, plain ASCII, in a tight loop.
      while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
      if (p_ >= end_) return fail("unterminated string");
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c < 0x20) {
        return fail("control character in string");
      } else if (!utf8_sequence()) {
        return false;
      }
    }
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  std::string error_;
};

}  // namespace

JsonShape check_json_shape(std::string_view text) { return ShapeChecker(text).run(); }

ParsedJson parse_strict_json(std::string_view text) {
  JsonShape shape = check_json_shape(text);
  if (!shape.valid) {
    ParsedJson out;
    out.error = std::move(shape.error);
    return out;
  }
  return parse_json(text);
}

}  // namespace quor::session_store
