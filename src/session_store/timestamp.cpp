// Timestamp texts of the index: the one written form, and the lenient reading used only for sorting.
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quor/session_store/session_index.hpp"
#include "quor/text.hpp"

namespace quor::session_store {
namespace {

// Accepts ASCII digits only and refuses empty text, so the parsers below can subtract '0' from
// each character without further checks.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Allows one leading plus: "+5" gives 5, a lone "+" gives nothing. A value above
// 18446744073709551615 also gives nothing instead of wrapping round.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

std::optional<std::int64_t> parse_signed(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    int digit = c - '0';
    // Digits of a negative number are subtracted as they come, because -9223372036854775808 has no
    // positive counterpart in 64 bits to build first and negate afterwards.
    if (__builtin_mul_overflow(v, 10, &v) ||
        (negative ? __builtin_sub_overflow(v, digit, &v) : __builtin_add_overflow(v, digit, &v))) {
      return std::nullopt;
    }
  }
  return v;
}

// Returns at least one piece, even for empty text, so callers may read the first without a check.
// The pieces are views into the input and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Days from 1970-01-01 (proleptic Gregorian); nothing on overflow.
std::optional<std::int64_t> days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  std::int64_t y = year;
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end.
  if (month <= 2 && __builtin_sub_overflow(y, 1, &y)) return std::nullopt;
  std::int64_t shifted = y;
  // Division truncates toward zero, so negative years are shifted first to round down: -1 becomes
  // -400, era -1, and yoe is 399.
  if (y < 0 && __builtin_sub_overflow(y, 399, &shifted)) return std::nullopt;
  std::int64_t era = shifted / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t mp = month <= 2 ? month + 9 : month - 3;
  // With March as month 0, the fraction gives the days before a month: for April, (153 + 2) / 5 =
  // 31.
  std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  std::int64_t days = 0;
  // 400 years have 146097 days, and 719468 is the day count at 1970-01-01: era 4 gives 584388 and
  // doe is 135080, so the sum comes out as 0.
  if (__builtin_mul_overflow(era, 146097, &days) || __builtin_add_overflow(days, doe - 719468, &days)) {
    return std::nullopt;
  }
  return days;
}

// The first `n` code points of valid UTF-8.
std::string_view first_code_points(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character. Counting only the others makes the cut fall
    // between characters.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

struct Offset {
  // The amount to add to the clock to reach UTC.
  std::int64_t seconds = 0;
  std::string_view clock;
};

// Splits a time into its clock and its zone. A trailing Z or no zone at all means UTC; a zone may
// be written +02:00, +0200 or +02, and other lengths without a colon give nothing.
std::optional<Offset> split_offset(std::string_view time) {
  if (!time.empty() && (time.back() == 'Z' || time.back() == 'z')) return Offset{0, time.substr(0, time.size() - 1)};
  auto sign_pos = time.find_last_of("+-");
  if (sign_pos == std::string_view::npos) return Offset{0, time};
  std::string_view rest = time.substr(sign_pos + 1);
  std::optional<std::int64_t> hours, minutes;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    hours = parse_signed(rest.substr(0, colon));
    minutes = parse_signed(rest.substr(colon + 1));
  } else if (rest.size() == 2) {
    hours = parse_signed(rest);
    minutes = 0;
  } else if (rest.size() == 4) {
    hours = parse_signed(rest.substr(0, 2));
    minutes = parse_signed(rest.substr(2));
  }
  // The text after the last sign cannot contain another one, so both numbers are at least 0 and
  // only the upper limits need a check.
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  std::int64_t span = *hours * 3600 + *minutes * 60;
  // The sign is turned round: 10:00+02:00 is 08:00 in UTC, so +02:00 yields -7200.
  return Offset{time[sign_pos] == '-' ? span : -span, time.substr(0, sign_pos)};
}

// Reads a date with an optional time as milliseconds since 1970 in UTC, or nothing when a part
// cannot be read. A date alone means midnight.
std::optional<std::uint64_t> date_time_key(std::string_view text) {
  auto sep = text.find_first_of(" Tt");
  std::string_view date = sep == std::string_view::npos ? text : text.substr(0, sep);
  std::string_view time = sep == std::string_view::npos ? std::string_view() : text.substr(sep + 1);

  auto date_parts = split(date, '-');
  if (date_parts.size() != 3) return std::nullopt;
  auto year = parse_signed(date_parts[0]);
  auto month = parse_unsigned(date_parts[1]);
  auto day = parse_unsigned(date_parts[2]);
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;

  auto offset = split_offset(time);
  if (!offset) return std::nullopt;

  auto clock = split(offset->clock, ':');
  std::int64_t hours = 0, minutes = 0, seconds = 0, millis = 0;
  if (!clock[0].empty()) {
    auto h = parse_signed(clock[0]);
    if (!h) return std::nullopt;
    hours = *h;
  }
  if (clock.size() > 1) {
    auto m = parse_signed(clock[1]);
    if (!m) return std::nullopt;
    minutes = *m;
  }
  std::string_view seconds_text = clock.size() > 2 ? clock[2] : std::string_view("0");
  auto dot = seconds_text.find('.');
  std::string_view whole = dot == std::string_view::npos ? seconds_text : seconds_text.substr(0, dot);
  if (!whole.empty()) {
    auto s = parse_signed(whole);
    if (!s) return std::nullopt;
    seconds = *s;
  }
  if (dot != std::string_view::npos) {
    // Digits past the third are cut off, not rounded: ".123456" counts as 123 milliseconds.
    std::string_view frac = first_code_points(seconds_text.substr(dot + 1), 3);
    if (!frac.empty()) {
      auto f = parse_unsigned(frac);
      if (!f) return std::nullopt;
      static constexpr std::int64_t kScale[] = {0, 100, 10, 1};
      // The scale depends on how many digits were given: ".5" is 5 * 100 = 500 and ".05" is 5 * 10
      // = 50. The text is not empty here, so the index is 1 to 3.
      millis = static_cast<std::int64_t>(*f) * kScale[quor::text::code_points(frac)];
    }
  }
  // Second 60 is let through for leap seconds; 23:59:60 gets the same key as midnight of the next
  // day.
  if (seconds > 60 || minutes >= 60 || hours >= 24) return std::nullopt;

  auto days = days_from_civil(*year, static_cast<std::int64_t>(*month), static_cast<std::int64_t>(*day));
  if (!days) return std::nullopt;
  // Hours, minutes and seconds may be hugely negative, so every term is checked.
  std::int64_t total = 0;
  const std::pair<std::int64_t, std::int64_t> terms[] = {
      {seconds, 1}, {minutes, 60}, {offset->seconds, 1}, {hours, 3600}, {*days, 86400}};
  for (const auto& [value, scale] : terms) {
    std::int64_t part = 0;
    if (__builtin_mul_overflow(value, scale, &part) || __builtin_add_overflow(total, part, &total)) {
      return std::nullopt;
    }
  }
  // Moments before 1970 share key 0 with unreadable text, since the key is unsigned.
  if (total < 0) return 0;
  std::uint64_t key = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(total), 1000u, &key) ||
      __builtin_add_overflow(key, static_cast<std::uint64_t>(millis), &key)) {
    return std::nullopt;
  }
  return key;
}

}  // namespace

// Runs the day arithmetic of days_from_civil backwards. For ms = 0, z is 719468, era 4, doe
// 135080, yoe 369, doy 306 and mp 10, which comes out as 1970-01-01.
std::string format_epoch_ms_utc(std::uint64_t ms) {
  auto days = static_cast<std::int64_t>(ms / 86400000u);
  std::int64_t z = days + 719468;
  std::int64_t era = z / 146097;  // z is never negative here
  std::int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing by 365. On the last day of an era, 146096,
  // they leave 145999 and so year 399, where plain division would give 400.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted with the year before, so they get it back here.
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  std::uint64_t secs = (ms / 1000u) % 86400u;
  // The year is padded to four digits but may be longer; even the largest input gives nine, which
  // fits.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02llu:%02llu:%02llu.%03lluZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day),
                static_cast<unsigned long long>(secs / 3600), static_cast<unsigned long long>((secs % 3600) / 60),
                static_cast<unsigned long long>(secs % 60), static_cast<unsigned long long>(ms % 1000));
  return buf;
}

std::uint64_t timestamp_sort_key(std::string_view raw) {
  // Kept in a named string because the view below points into it.
  std::string trimmed = quor::text::trim(raw);
  std::string_view text = trimmed;
  if (text.empty()) return 0;
  // Plain digits are tried before dates and taken as milliseconds, so "2024" has key 2024 and is
  // not read as a year.
  if (auto plain = parse_unsigned(text)) return *plain;
  // Text that is neither digits nor a date gets key 0 and so sorts last in a newest-first list.
  return date_time_key(text).value_or(0);
}

}  // namespace quor::session_store
