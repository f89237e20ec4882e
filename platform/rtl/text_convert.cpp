/*
 * Converts text between UTF-8, UTF-16 and a process-wide ANSI code page through ICU. Each
 * conversion first checks for pure ASCII and copies unit by unit, and calls ICU only when that
 * check fails. The code page name is a global guarded by a mutex and paired with an atomic
 * generation counter. SetAnsiCodePage checks a name by opening a converter, then stores it and
 * bumps the generation. AnsiConverter reopens the calling thread's converter when it sees a new
 * generation, and ICU failures become EConvertError carrying ICU's error name.
 */
#include "platform/rtl/text_convert.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/rtl/format.h"

namespace qv {
namespace {

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

std::mutex g_code_page_mutex;
std::string g_code_page = "windows-1252";
std::atomic<unsigned> g_code_page_generation{0};

ConverterPtr OpenConverter(const std::string& name, UErrorCode& status) {
  ConverterPtr conv(ucnv_open(name.c_str(), &status));
  if (U_FAILURE(status)) {
    return nullptr;
  }
  // The substitute '?' is what from-Unicode conversion emits for characters the code page cannot
  // encode.
  ucnv_setSubstChars(conv.get(), "?", 1, &status);
  return conv;
}

// The calling thread's converter for the current ANSI code page (converters are not
// thread-safe; each thread keeps its own and reopens it when the setting changes).
UConverter* AnsiConverter() {
  thread_local ConverterPtr conv;
  // On the first call conv is null, so the converter opens whatever this starting value is.
  thread_local unsigned generation = ~0u;
  unsigned current = g_code_page_generation.load(std::memory_order_acquire);
  if (!conv || generation != current) {
    // The name is copied under the lock and the converter is opened outside it, so ICU's open does
    // not hold the mutex.
    std::string name;
    {
      std::lock_guard<std::mutex> lock(g_code_page_mutex);
      name = g_code_page;
    }
    UErrorCode status = U_ZERO_ERROR;
    conv = OpenConverter(name, status);
    if (!conv) {
      throw EConvertError(Format("Unknown code page [%s]", {name}));
    }
    // This is recorded only after a successful open; a failed open leaves conv null and throws, so
    // the next call tries again.
    generation = current;
  }
  return conv.get();
}

bool IsAscii(std::string_view text) {
  for (char c : text) {
    // Bytes from 0x80 upward are non-ASCII in UTF-8 and in the code page alike.
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

bool IsAscii(std::u16string_view text) {
  for (char16_t c : text) {
    if (c >= 0x80) {
      return false;
    }
  }
  return true;
}

std::u16string WidenAscii(std::string_view text) {
  std::u16string out(text.size(), u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    out[i] = static_cast<char16_t>(text[i]);
  }
  return out;
}

std::string NarrowAscii(std::u16string_view text) {
  std::string out(text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    out[i] = static_cast<char>(text[i]);
  }
  return out;
}

[[noreturn]] void Fail(const char* what, UErrorCode status) {
  throw EConvertError(std::string(what) + ": " + u_errorName(status));
}

}  // namespace

bool IsWellFormedUtf8(std::string_view text) {
  // ICU takes int32_t lengths, so larger input cannot be passed and is answered as not well
  // formed.
  if (text.size() > 0x7FFFFFFF)
    return false;
  // A preflight: no output, only the check of every sequence.
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // With no room for output, valid input ends in overflow, or in the not-terminated warning when
  // empty; an invalid sequence gives a failure code instead.
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  return status == U_ZERO_ERROR || status == U_BUFFER_OVERFLOW_ERROR ||
         status == U_STRING_NOT_TERMINATED_WARNING;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  if (IsAscii(text)) {
    return WidenAscii(text);
  }
  // At most one UTF-16 unit per UTF-8 byte.
  std::u16string out(text.size(), u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  // Invalid sequences become U+FFFD instead of failing. For example, "é" is 2 bytes giving 1 unit,
  // so the out string of 2 is cut to 1.
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) {
    Fail("UTF-8 conversion failed", status);
  }
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  if (IsAscii(text)) {
    return NarrowAscii(text);
  }
  // One UTF-16 unit needs at most 3 UTF-8 bytes, and a surrogate pair needs 4 for 2 units. For
  // example, u"€" is 1 unit and 3 bytes.
  std::string out(text.size() * 3, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length,
                     reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                     0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) {
    Fail("UTF-16 conversion failed", status);
  }
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::u16string AnsiToUtf16(std::string_view text) {
  if (IsAscii(text)) {
    return WidenAscii(text);
  }
  UConverter* conv = AnsiConverter();
  // The reset clears any state left in this thread's converter by an earlier call.
  ucnv_resetToUnicode(conv);
  // Single- and double-byte code pages give at most one unit per byte; allow for more.
  std::u16string out(text.size() * 2 + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length =
      ucnv_toUChars(conv, reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                    text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) {
    Fail("ANSI conversion failed", status);
  }
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string Utf16ToAnsi(std::u16string_view text) {
  if (IsAscii(text)) {
    return NarrowAscii(text);
  }
  UConverter* conv = AnsiConverter();
  ucnv_resetFromUnicode(conv);
  std::string out(static_cast<std::size_t>(UCNV_GET_MAX_BYTES_FOR_STRING(
                      static_cast<int32_t>(text.size()), ucnv_getMaxCharSize(conv))) +
                      1,
                  '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = ucnv_fromUChars(conv, out.data(), static_cast<int32_t>(out.size()),
                                   reinterpret_cast<const UChar*>(text.data()),
                                   static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) {
    Fail("ANSI conversion failed", status);
  }
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string AnsiToUtf8(std::string_view text) {
  if (IsAscii(text)) {
    return std::string(text);
  }
  // ICU converters go through UTF-16, so this is done in two steps.
  return Utf16ToUtf8(AnsiToUtf16(text));
}

std::string Utf8ToAnsi(std::string_view text) {
  if (IsAscii(text)) {
    return std::string(text);
  }
  return Utf16ToAnsi(Utf8ToUtf16(text));
}

std::string AnsiCodePage() {
  std::lock_guard<std::mutex> lock(g_code_page_mutex);
  return g_code_page;
}

void SetAnsiCodePage(std::string_view name) {
  std::string n(name);
  UErrorCode status = U_ZERO_ERROR;
  // The probe only checks the name and is then dropped; each thread opens its own converter later.
  ConverterPtr probe = OpenConverter(n, status);
  if (!probe) {
    throw EConvertError(Format("Unknown code page [%s]", {n}));
  }
  std::lock_guard<std::mutex> lock(g_code_page_mutex);
  g_code_page = n;
  // The bump comes after the name is stored, so a thread that sees the new generation reopens its
  // converter with the new name.
  g_code_page_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace qv
