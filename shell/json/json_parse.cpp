#include "shell/json_parse.hpp"

#include <set>

namespace shell {
namespace {

std::string escape_pointer_token(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// Builds the value like nlohmann's DOM parser, and tracks member names per open object. Each open level
// keeps only its own pointer token, so a deep text costs time and memory in proportion to its length;
// containers below `max_depth` are read through but not built.
class DupSax : public nlohmann::json_sax<Json> {
 public:
  DupSax(ParsedJson& out, std::size_t max_depth) : out_(out), max_depth_(max_depth) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return skipped_ > 0 || put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(v)); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (skipped_ > 0) return true;
    Frame& f = stack_.back();
    if (!f.keys.insert(k).second) out_.duplicates.push_back(pointer_of(stack_.size()) + "/" + escape_pointer_token(k));
    f.pending_key = k;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    out_.error = ex.what();
    return false;
  }

  Json root;

 private:
  struct Frame {
    Json value;
    std::string token;  // this level's name in its parent ("" for the root)
    std::set<std::string> keys;
    std::string pending_key;
  };

  // The pointer of the first `levels` open frames ("/request/n/0").
  std::string pointer_of(std::size_t levels) const {
    std::string out;
    for (std::size_t i = 1; i < levels; ++i) out += "/" + stack_[i].token;
    return out;
  }

  std::string child_token() const {
    const Frame& f = stack_.back();
    if (f.value.is_object()) return escape_pointer_token(f.pending_key);
    return std::to_string(f.value.size());
  }

  bool put(Json v) {
    if (skipped_ > 0) return true;
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_object()) f.value[f.pending_key] = std::move(v);  // a repeat keeps the last, like the DOM parser
    else f.value.push_back(std::move(v));
    return true;
  }

  bool open(Json v) {
    if (skipped_ > 0 || stack_.size() >= max_depth_) {
      if (skipped_++ == 0 && !out_.too_deep) {
        out_.too_deep = stack_.empty() ? std::string() : pointer_of(stack_.size()) + "/" + child_token();
      }
      return true;
    }
    std::string token = stack_.empty() ? std::string() : child_token();
    stack_.push_back(Frame{std::move(v), std::move(token), {}, {}});
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      // The container that was too deep stands as null in its parent.
      if (--skipped_ == 0) return put(Json(nullptr));
      return true;
    }
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(f.value));
  }

  ParsedJson& out_;
  std::size_t max_depth_;
  std::size_t skipped_ = 0;  // open levels below the limit
  std::vector<Frame> stack_;
};

}  // namespace

ParsedJson parse_json(std::string_view text, std::size_t max_depth) {
  ParsedJson out;
  // The reader stops at a NUL byte as if the text ended there; no JSON text can hold a raw NUL.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    out.error = "syntax error: a NUL byte at offset " + std::to_string(nul);
    return out;
  }
  DupSax sax(out, max_depth);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  out.ok = ok;
  if (ok) out.value = std::move(sax.root);
  else {
    out.duplicates.clear();
    out.too_deep.reset();
  }
  return out;
}

}  // namespace shell
