#pragma once
// Conversions between UTF-8, UTF-16 and the process's ANSI code page.
//
//   std::u16string w = Utf8ToUtf16("Larkmoor");
//   std::string a = Utf16ToAnsi(w);   // windows-1252 bytes
//
// The ANSI code page is one process-wide setting, "windows-1252" unless SetAnsiCodePage
// names another ICU converter. Ill-formed UTF-8 or unpaired surrogates become U+FFFD; a
// character the code page lacks becomes '?'. ASCII text takes a fast path.

#include <string>
#include <string_view>

#include "platform/rtl/exception.h"

namespace qv {

std::u16string Utf8ToUtf16(std::string_view text);
// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool IsWellFormedUtf8(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

std::u16string AnsiToUtf16(std::string_view text);
std::string Utf16ToAnsi(std::u16string_view text);
std::string AnsiToUtf8(std::string_view text);
std::string Utf8ToAnsi(std::string_view text);

// The ICU converter name of the ANSI code page.
std::string AnsiCodePage();
// Sets the ANSI code page; EConvertError "Unknown code page [%s]" when ICU has no converter
// of that name (the setting is then unchanged). Not for use while other threads convert.
void SetAnsiCodePage(std::string_view name);

}  // namespace qv
