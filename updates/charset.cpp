/*
 * Turns the raw bytes of a response body into UTF-8 text. decode_body settles on an encoding name,
 * taking it from the charset in the Content-Type and letting a byte-order mark override it, then
 * hands the bytes to the decoder for that name. The names in the label table tie the steps
 * together: the comparisons in decode_body and the keys of the iconv map must spell them exactly
 * alike. No step reports an error to the caller; an unknown label or converter leads to the lossy
 * UTF-8 path instead.
 */
#include "quor/updates/charset.hpp"

#include <iconv.h>

#include <cerrno>
#include <map>
#include <vector>

#include "quor/text.hpp"
#include "quor/updates/text_forms.hpp"

namespace quor::updates {

namespace {

// The name is the spelling that decode_body and iconv_name compare case-sensitively. The labels
// must be lower case, because encoding_for_label lowers only the text it looks up.
struct EncodingLabels {
  const char* name;
  std::vector<const char*> labels;
};

// The label table of the Encoding Standard.
const std::vector<EncodingLabels>& label_table() {
  // Built on the first call and kept for the life of the process; the language makes this
  // initialization happen once even when threads race for it.
  static const std::vector<EncodingLabels> table = {
      {"UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
      {"ISO-8859-2", {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2", "latin2"}},
      {"ISO-8859-3", {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3", "latin3"}},
      {"ISO-8859-4", {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4", "latin4"}},
      {"ISO-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5", "iso_8859-5:1988"}},
      {"ISO-8859-6", {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
      {"ISO-8859-7", {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {"ISO-8859-8", {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
      {"ISO-8859-8-I", {"csiso88598i", "iso-8859-8-i", "logical"}},
      {"ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
      {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
      {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {"ISO-8859-16", {"iso-8859-16"}},
      {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {"KOI8-U", {"koi8-ru", "koi8-u"}},
      {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {"windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
      {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
      {"windows-1252", {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252", "x-cp1252"}},
      {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
      {"windows-1254", {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9", "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
      {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
      {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
      {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
      {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
      {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
      {"GBK", {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
      {"gb18030", {"gb18030"}},
      {"Big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
      {"Shift_JIS", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
      {"EUC-KR", {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
      {"replacement", {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
      {"UTF-16BE", {"unicodefffe", "utf-16be"}},
      {"UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {"x-user-defined", {"x-user-defined"}},
  };
  return table;
}

// glibc's converter for the legacy encodings the standard's own tables are not written out for here.
const char* iconv_name(std::string_view encoding) {
  // Keys must match the names in label_table. UTF-8, both UTF-16 forms, windows-1252,
  // x-user-defined and replacement have no entry because decode_body handles them before it asks
  // here. Some converters are wider than the name suggests, such as CP932 for Shift_JIS and CP949
  // for EUC-KR, so vendor extensions decode too. ISO-8859-8-I shares a converter with ISO-8859-8,
  // since the two differ in text direction and not in their byte values.
  static const std::map<std::string_view, const char*> names = {
      {"IBM866", "IBM866"}, {"ISO-8859-2", "ISO-8859-2"}, {"ISO-8859-3", "ISO-8859-3"},
      {"ISO-8859-4", "ISO-8859-4"}, {"ISO-8859-5", "ISO-8859-5"}, {"ISO-8859-6", "ISO-8859-6"},
      {"ISO-8859-7", "ISO-8859-7"}, {"ISO-8859-8", "ISO-8859-8"}, {"ISO-8859-8-I", "ISO-8859-8"},
      {"ISO-8859-10", "ISO-8859-10"}, {"ISO-8859-13", "ISO-8859-13"}, {"ISO-8859-14", "ISO-8859-14"},
      {"ISO-8859-15", "ISO-8859-15"}, {"ISO-8859-16", "ISO-8859-16"}, {"KOI8-R", "KOI8-R"},
      {"KOI8-U", "KOI8-U"}, {"macintosh", "MACINTOSH"}, {"windows-874", "CP874"},
      {"windows-1250", "CP1250"}, {"windows-1251", "CP1251"}, {"windows-1253", "CP1253"},
      {"windows-1254", "CP1254"}, {"windows-1255", "CP1255"}, {"windows-1256", "CP1256"},
      {"windows-1257", "CP1257"}, {"windows-1258", "CP1258"}, {"x-mac-cyrillic", "MAC-CYRILLIC"},
      {"GBK", "GBK"}, {"gb18030", "GB18030"}, {"Big5", "BIG5-HKSCS"}, {"EUC-JP", "EUC-JP"},
      {"ISO-2022-JP", "ISO-2022-JP"}, {"Shift_JIS", "CP932"}, {"EUC-KR", "CP949"},
  };
  auto it = names.find(encoding);
  return it == names.end() ? nullptr : it->second;
}

// U+FFFD, the replacement character, already encoded as UTF-8 so that it can be appended directly.
constexpr const char* kReplacement = "\xEF\xBF\xBD";

// The view covers the single parameter c, so it is good only for the duration of this call.
void append_cp(std::string& out, char32_t c) { out += text::encode_utf8(std::u32string_view(&c, 1)); }

// windows-1252 differs from Latin-1 only in 0x80..0x9F; the five unassigned bytes map to C1 controls.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_windows1252(std::string_view bytes) {
  std::string out;
  // A lower bound only: bytes from 0x80 up need two or three bytes in UTF-8, and the string grows
  // when they occur.
  out.reserve(bytes.size());
  for (char ch : bytes) {
    // Plain char may be signed, and 0x80 would then be negative and miss the range test below.
    auto b = static_cast<unsigned char>(ch);
    // Byte 0x80 takes index 0 and becomes U+20AC, while 0xE9 lies outside the table and passes
    // through as U+00E9.
    append_cp(out, b >= 0x80 && b <= 0x9F ? kWindows1252High[b - 0x80] : b);
  }
  return out;
}

// Keeps a high surrogate in lead until the next unit shows whether it has a partner. Surrogates
// without a partner become U+FFFD, so none reaches the UTF-8 encoder.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  std::size_t i = 0;
  std::optional<char16_t> lead;
  auto unit_at = [&](std::size_t k) {
    auto a = static_cast<unsigned char>(bytes[k]), b = static_cast<unsigned char>(bytes[k + 1]);
    // The bytes 20 AC give 0x20AC in big-endian order; little-endian input carries the same unit
    // as AC 20.
    return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  // Written as i + 1 < size so that an empty input does not underflow and an odd last byte is left
  // for the check after the loop.
  for (; i + 1 < bytes.size(); i += 2) {
    char16_t u = unit_at(i);
    if (lead) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        // Each surrogate carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        append_cp(out, 0x10000 + ((static_cast<char32_t>(*lead) - 0xD800) << 10) + (u - 0xDC00));
        lead.reset();
        continue;
      }
      // Only the stranded lead is replaced; the current unit is still handled below. D800 0041
      // thus gives U+FFFD followed by "A".
      out += kReplacement;
      lead.reset();
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      lead = u;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out += kReplacement;
    } else {
      append_cp(out, u);
    }
  }
  // A pending lead and an odd last byte can occur together, and they then share one replacement
  // character.
  if (lead || i < bytes.size()) out += kReplacement;
  return out;
}

std::string decode_user_defined(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    // Upper bytes go to a private-use range: 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
    append_cp(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
  }
  return out;
}

// iconv moves in and in_left forward itself, so each round resumes where the last one stopped,
// with the output buffer emptied in between.
std::string decode_iconv(std::string_view bytes, const char* from) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return lossy_utf8(bytes);
  std::string out;
  std::vector<char> buf(16384);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf.data();
    std::size_t o_left = buf.size();
    std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    // Appended before the result is examined, because a call that fails may already have converted
    // the bytes ahead of the failure.
    out.append(buf.data(), buf.size() - o_left);
    if (rc != static_cast<std::size_t>(-1)) break;
    // Only the output buffer was full. The next round offers it empty again, and no input is lost.
    if (errno == E2BIG) continue;
    // A byte the converter cannot read is an error byte: one replacement character, then go on.
    out += kReplacement;
    if (errno == EINVAL) break;  // truncated sequence at the end
    // Skips a single byte, not a whole sequence, so the byte after a bad lead gets its own chance
    // to start a character.
    ++in;
    --in_left;
  }
  char* o = buf.data();
  std::size_t o_left = buf.size();
  // With no input, iconv writes out what the converter still holds and returns it to its initial
  // state. Without this call, held-back output at the end of the text would be lost.
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf.data(), buf.size() - o_left);
  iconv_close(cd);
  return out;
}

// Unlike std::isspace, this does not depend on the locale and does not count the vertical tab.
bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Gives the table's spelling for a label, ignoring case and outer whitespace: " Latin1 " becomes
// "windows-1252". An unknown label gives nullopt, which lets decode_body keep its default.
std::optional<std::string> encoding_for_label(std::string_view label) {
  std::string l = ascii_lower(trim_ascii(label));
  for (const auto& e : label_table()) {
    for (const char* candidate : e.labels) {
      if (l == candidate) return std::string(e.name);
    }
  }
  return std::nullopt;
}

// Starts at the first semicolon, so the media type itself is never taken for a parameter. The
// first charset parameter wins: text/html; charset="utf-8" gives utf-8.
std::optional<std::string> content_type_charset(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::size_t next = content_type.find(';', pos + 1);
    // The length next - pos - 1 leaves out both semicolons; the last parameter runs to the end of
    // the string.
    std::string_view param = content_type.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && ascii_lower(trim_ascii(param.substr(0, eq))) == "charset") {
      std::string_view value = trim_ascii(param.substr(eq + 1));
      // The size check keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    pos = next;
  }
  return std::nullopt;
}

std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type) {
  // Stays in force when the header is absent, names no charset or names one the table does not
  // know.
  std::string encoding = "UTF-8";
  if (content_type) {
    if (auto label = content_type_charset(*content_type)) {
      if (auto e = encoding_for_label(*label)) encoding = *e;
    }
  }
  // A byte-order mark overrides whatever the header names.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    encoding = "UTF-8";
    // The mark is removed so that it does not turn up as U+FEFF at the start of the text.
    // Comparing through substr also works for bodies shorter than the mark, since substr clamps
    // the length.
    bytes.remove_prefix(3);
  } else if (bytes.substr(0, 2) == "\xFE\xFF") {
    encoding = "UTF-16BE";
    bytes.remove_prefix(2);
  } else if (bytes.substr(0, 2) == "\xFF\xFE") {
    encoding = "UTF-16LE";
    bytes.remove_prefix(2);
  }
  if (encoding == "UTF-8") return lossy_utf8(bytes);
  if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
  if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
  if (encoding == "windows-1252") return decode_windows1252(bytes);
  if (encoding == "x-user-defined") return decode_user_defined(bytes);
  // Labels such as iso-2022-kr lead here. The content is not decoded at all: a non-empty body of
  // whatever length becomes one U+FFFD.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string(kReplacement);
  const char* from = iconv_name(encoding);
  return from == nullptr ? lossy_utf8(bytes) : decode_iconv(bytes, from);
}

}  // namespace quor::updates
