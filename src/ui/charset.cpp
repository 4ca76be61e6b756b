#include "ui/charset.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/text.h"
#include "ui/multipart.h"

namespace tovren::ui {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// UTF-8 with each maximal invalid subpart replaced by one U+FFFD.
std::string decode_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < in.size()) {
      const auto c = static_cast<unsigned char>(in[j]);
      if (c < lo || c > hi) break;
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(in.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  std::size_t i = 0;
  std::optional<char32_t> lead;
  while (i + 1 < in.size()) {
    const auto a = static_cast<unsigned char>(in[i]);
    const auto b = static_cast<unsigned char>(in[i + 1]);
    i += 2;
    const char32_t unit = big_endian ? (char32_t(a) << 8 | b) : (char32_t(b) << 8 | a);
    if (lead) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        text::append_utf8(out, 0x10000 + ((*lead - 0xD800) << 10) + (unit - 0xDC00));
        lead.reset();
        continue;
      }
      out += kReplacement;
      lead.reset();
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += kReplacement;
    } else {
      text::append_utf8(out, unit);
    }
  }
  if (lead || i < in.size()) out += kReplacement;
  return out;
}

constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_windows1252(std::string_view in) {
  std::string out;
  for (char ch : in) {
    const auto b = static_cast<unsigned char>(ch);
    char32_t c = b;
    if (b >= 0x80 && b <= 0x9F) c = kWindows1252High[b - 0x80];
    text::append_utf8(out, c);
  }
  return out;
}

// Other legacy encodings go through the C library's converter; an unconvertible byte becomes U+FFFD.
std::optional<std::string> decode_iconv(std::string_view in, const char* encoding) {
  iconv_t cd = ::iconv_open("UTF-8", encoding);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::vector<char> buf(4096);
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  while (left > 0) {
    char* dst = buf.data();
    std::size_t room = buf.size();
    const std::size_t r = ::iconv(cd, &src, &left, &dst, &room);
    out.append(buf.data(), static_cast<std::size_t>(dst - buf.data()));
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    out += kReplacement;
    if (errno == EINVAL) break;  // an incomplete sequence at the end
    ++src;
    --left;
  }
  ::iconv_close(cd);
  return out;
}

enum class Encoding { Utf8, Utf16Le, Utf16Be, Windows1252, Other };

struct LabelInfo {
  Encoding encoding = Encoding::Utf8;
  std::string iconv_name;
};

LabelInfo encoding_for_label(std::string_view raw) {
  const std::string l = text::ascii_lower(trim_ascii(raw));
  static constexpr std::string_view utf16le[] = {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff",
                                                 "utf-16", "utf-16le"};
  static constexpr std::string_view utf16be[] = {"unicodefffe", "utf-16be"};
  static constexpr std::string_view w1252[] = {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1",
                                               "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1", "iso88591",
                                               "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii",
                                               "windows-1252", "x-cp1252"};
  for (auto n : utf16le)
    if (l == n) return {Encoding::Utf16Le, {}};
  for (auto n : utf16be)
    if (l == n) return {Encoding::Utf16Be, {}};
  for (auto n : w1252)
    if (l == n) return {Encoding::Windows1252, {}};
  static const std::pair<std::string_view, std::string_view> others[] = {
      {"iso-8859-2", "ISO-8859-2"},   {"latin2", "ISO-8859-2"},     {"iso-8859-3", "ISO-8859-3"},
      {"iso-8859-4", "ISO-8859-4"},   {"iso-8859-5", "ISO-8859-5"}, {"iso-8859-6", "ISO-8859-6"},
      {"iso-8859-7", "ISO-8859-7"},   {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-10", "ISO-8859-10"},
      {"iso-8859-13", "ISO-8859-13"}, {"iso-8859-14", "ISO-8859-14"}, {"iso-8859-15", "ISO-8859-15"},
      {"latin9", "ISO-8859-15"},      {"iso-8859-16", "ISO-8859-16"}, {"iso-8859-9", "WINDOWS-1254"},
      {"latin5", "WINDOWS-1254"},     {"windows-1250", "WINDOWS-1250"}, {"windows-1251", "WINDOWS-1251"},
      {"windows-1253", "WINDOWS-1253"}, {"windows-1254", "WINDOWS-1254"}, {"windows-1255", "WINDOWS-1255"},
      {"windows-1256", "WINDOWS-1256"}, {"windows-1257", "WINDOWS-1257"}, {"windows-1258", "WINDOWS-1258"},
      {"koi8-r", "KOI8-R"},           {"koi8-u", "KOI8-U"},         {"shift_jis", "SHIFT_JIS"},
      {"sjis", "SHIFT_JIS"},          {"euc-jp", "EUC-JP"},         {"gbk", "GBK"},
      {"gb2312", "GBK"},              {"gb18030", "GB18030"},       {"big5", "BIG5-HKSCS"},
      {"euc-kr", "CP949"}};
  for (const auto& [label, name] : others)
    if (l == label) return {Encoding::Other, std::string(name)};
  return {Encoding::Utf8, {}};
}

}  // namespace

std::string decode_part_text(std::string_view bytes, std::optional<std::string_view> charset) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return decode_utf8(bytes.substr(3));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return decode_utf16(bytes.substr(2), false);
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return decode_utf16(bytes.substr(2), true);
  const LabelInfo info = charset ? encoding_for_label(*charset) : LabelInfo{};
  switch (info.encoding) {
    case Encoding::Utf16Le: return decode_utf16(bytes, false);
    case Encoding::Utf16Be: return decode_utf16(bytes, true);
    case Encoding::Windows1252: return decode_windows1252(bytes);
    case Encoding::Other:
      if (auto s = decode_iconv(bytes, info.iconv_name.c_str())) return *s;
      break;
    case Encoding::Utf8: break;
  }
  return decode_utf8(bytes);
}

}  // namespace tovren::ui
