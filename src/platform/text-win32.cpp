// Windows side: UTF-8 <-> UTF-16 at the system calls, and error texts.
#include "platform/win32.h"

#include <climits>

namespace platform::win32 {

// Two passes: the first call, given no buffer, returns how many UTF-16 units are needed; the
// second fills a string of exactly that size. A failed measure gives 0, so the result is empty.
std::wstring wide(std::string_view utf8) {
    // The API takes int lengths, so text longer than INT_MAX comes back empty, as empty input
    // does.
    if (utf8.empty() || utf8.size() > INT_MAX) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

std::string utf8(std::wstring_view text) {
    if (text.empty() || text.size() > INT_MAX) return {};
    // Same two passes as wide, counting UTF-8 bytes.
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string errorText(DWORD code) {
    wchar_t* buf = nullptr;
    // The system allocates buf itself, and LocalFree releases it below.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    // With no system text for the code, the number is shown instead.
    if (text.empty()) return "error " + std::to_string(code);
    return utf8(text);
}

}  // namespace platform::win32
