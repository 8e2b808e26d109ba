/*
 * Translates between a DOS code page and the terminal's encoding. A CodePageTable runs the 128
 * high bytes through Converter objects once, while it is built, and fills an array for output and
 * an ordered map for input; encoding and decoding afterwards are plain lookups without iconv. A
 * Converter must be ok() before Convert is called, and it carries conversion state, so two threads
 * must not use one at the same time.
 */
#include "platform/linux/code_page.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

std::string CodePageName(int codepage) { return "CP" + std::to_string(codepage); }

}  // namespace

bool CodePageKnown(int codepage) {
  if (codepage <= 0) return false;
  Converter c("UTF-8", CodePageName(codepage));
  return c.ok();
}

std::string TerminalCodeset() {
  std::string codeset;
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (locale != static_cast<locale_t>(0)) {
    // The name belongs to the locale object, so it is copied before freelocale releases it.
    const char* name = nl_langinfo_l(CODESET, locale);
    if (name != nullptr) codeset = name;
    freelocale(locale);
  }
  if (codeset.empty() || codeset == "ANSI_X3.4-1968" || codeset == "ASCII" || codeset == "US-ASCII")
    return "UTF-8";
  Converter probe(codeset, "UTF-8");
  if (!probe.ok()) return "UTF-8";
  return codeset;
}

Converter::Converter(const std::string& to, const std::string& from)
    : cd_(iconv_open(to.c_str(), from.c_str())) {}

Converter::~Converter() {
  if (ok()) iconv_close(cd_);
}

bool Converter::ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

bool Converter::Convert(std::string_view in, std::string& out) {
  out.clear();
  // An earlier call that failed may have left the descriptor in the middle of a shift sequence,
  // which would spoil this input.
  iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // initial shift state
  char* in_ptr = const_cast<char*>(in.data());     // iconv reads through it only
  std::size_t in_left = in.size();
  char buffer[64];
  // Input first, then the flush of a final shift sequence (if the codeset
  // has such things); a full buffer is emptied and the call made again.
  for (bool flushing = false;;) {
    char* out_ptr = buffer;
    std::size_t out_left = sizeof buffer;
    const std::size_t r = flushing ? iconv(cd_, nullptr, nullptr, &out_ptr, &out_left)
                                   : iconv(cd_, &in_ptr, &in_left, &out_ptr, &out_left);
    // Output is kept before the result is looked at, because a call that stops with E2BIG has
    // already converted part of the input. With characters of three bytes, the 64-byte buffer
    // takes 21 of them, 63 bytes, and the next round goes on from in_ptr.
    out.append(buffer, static_cast<std::size_t>(out_ptr - buffer));
    if (r == static_cast<std::size_t>(-1)) {
      if (errno != E2BIG) return false;
    } else if (flushing) {
      break;
    } else {
      flushing = true;
    }
  }
  return in_left == 0 && !out.empty();
}

CodePageTable::CodePageTable() {
  for (int b = 128; b < 256; ++b) high_[b - 128] = std::string(1, static_cast<char>(b));
  for (int b = 128; b < 256; ++b) back_.emplace(high_[b - 128], static_cast<std::uint8_t>(b));
}

CodePageTable::CodePageTable(int codepage, const std::string& codeset) {
  const std::string from = CodePageName(codepage);
  Converter exact(codeset, from);
  Converter translit(codeset + "//TRANSLIT", from);
  Converter utf8("UTF-8", from);
  Converter* primary = exact.ok() ? &exact : &utf8;
  Converter* fallback = exact.ok() && translit.ok() ? &translit : nullptr;
  for (int b = 128; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    std::string out;
    bool done = primary->ok() && primary->Convert(in, out);
    if (!done && fallback != nullptr) done = fallback->Convert(in, out);
    if (!done) out = "?";
    high_[b - 128] = out;
  }
  // Only exact conversions read back; a transliteration or "?" names no
  // byte. The first byte of a character wins when the code page repeats it.
  for (int b = 128; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    std::string out;
    if (primary->ok() && primary->Convert(in, out))
      back_.emplace(out, static_cast<std::uint8_t>(b));
  }
}

// An empty result below 128 means that the byte stands for itself. The view points into the table
// and must not outlive it.
std::string_view CodePageTable::Encode(std::uint8_t byte) const {
  if (byte < 128) return {};
  return high_[byte - 128];
}

void CodePageTable::EncodeTo(std::string_view bytes, std::string& out) const {
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b < 128)
      out += c;
    else
      out += high_[b - 128];
  }
}

CodePageTable::Match CodePageTable::Decode(std::string_view sequence, std::uint8_t& byte) const {
  const std::string key(sequence);
  // One lookup is enough: in sorted order, strings that start with key come directly at or after
  // it, so if the first candidate does not start with key, none does. An exact match wins over a
  // prefix, and byte is set only then.
  auto it = back_.lower_bound(key);
  if (it == back_.end()) return Match::kNone;
  if (it->first == key) {
    byte = it->second;
    return Match::kFull;
  }
  if (it->first.compare(0, key.size(), key) == 0) return Match::kPrefix;
  return Match::kNone;
}

}  // namespace host
