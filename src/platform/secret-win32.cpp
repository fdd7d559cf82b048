// Windows side of reading a secret: the file's access list may let no one
// read it but this account, SYSTEM and the Administrators (who can take any
// file anyway). And the same kind of look at who may change a file or
// directory, for the install's data.
#include "platform/platform.h"
#include "platform/win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

namespace platform {

using win32::errorText;
using win32::fail;
using win32::Handle;
using win32::wide;

namespace {

constexpr DWORD kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | READ_CONTROL | WRITE_DAC | WRITE_OWNER;

struct LocalFreer {
    void operator()(void* p) const { LocalFree(p); }
};

// This process's account, as a SID owned by `buf`.
PSID ownSid(std::vector<BYTE>& buf) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    Handle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buf.resize(size ? size : 1);
    if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return nullptr;
    return reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
}

bool trustedSid(PSID sid, PSID own) {
    if (own && EqualSid(sid, own)) return true;
    return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

std::string sidName(PSID sid) {
    wchar_t name[256], domain[256];
    DWORD n = 256, d = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &n, domain, &d, &use))
        return win32::utf8(std::wstring(domain) + (d ? L"\\" : L"") + name);
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
    std::string s = win32::utf8(text);
    LocalFree(text);
    return s;
}

// The owner and access list of `h`, alive while `sd` is.
struct Security {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    std::unique_ptr<void, LocalFreer> sd;
};

std::string securityOf(HANDLE h, Security* s) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &s->owner,
                               nullptr, &s->dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return "cannot read its access list: " + errorText(rc);
    s->sd.reset(sd);
    return "";
}

// The first account `dacl` grants any of `rights` that `accepted` refuses;
// null when there is none.
PSID strangerWith(PACL dacl, DWORD rights, PSID own, bool (*accepted)(PSID, PSID)) {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = &allowed->SidStart;
        if ((allowed->Mask & rights) && !accepted(sid, own)) return sid;
    }
    return nullptr;
}

// Empty when only trusted accounts may read the file behind `h`.
std::string readersFault(HANDLE h) {
    Security s;
    if (std::string fault = securityOf(h, &s); !fault.empty()) return fault;
    if (!s.dacl) return "it has no access list, so everyone may read it";
    std::vector<BYTE> buf;
    if (PSID sid = strangerWith(s.dacl, kReadRights, ownSid(buf), trustedSid))
        return sidName(sid) + " may read it; grant access to this account, SYSTEM and Administrators only";
    return "";
}

constexpr DWORD kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// TrustedInstaller owns what Windows itself installs; CREATOR OWNER is in no
// token, so an entry for it grants nothing on the object itself.
bool isTrustedInstaller(PSID sid) {
    PSID ti = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &ti)) return false;
    const bool same = EqualSid(sid, ti);
    LocalFree(ti);
    return same;
}

bool mayChange(PSID sid, PSID own) {
    return trustedSid(sid, own) || IsWellKnownSid(sid, WinCreatorOwnerSid) || isTrustedInstaller(sid);
}

std::string changersFault(HANDLE h) {
    Security s;
    if (std::string fault = securityOf(h, &s); !fault.empty()) return fault;
    std::vector<BYTE> buf;
    PSID own = ownSid(buf);
    // The owner may always rewrite the access list.
    if (!s.owner || !mayChange(s.owner, own)) return "it belongs to " + (s.owner ? sidName(s.owner) : "no one");
    if (!s.dacl) return "it has no access list, so everyone may change it";
    if (PSID sid = strangerWith(s.dacl, kChangeRights, own, mayChange)) return sidName(sid) + " may change it";
    return "";
}

}  // namespace

bool changeableByAdminsOnly(const std::string& path, std::string* err) {
    Handle h(CreateFileW(wide(nativePath(path)).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return fail(err, errorText(GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) return fail(err, errorText(GetLastError()));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(err, "it is a link");
    std::string fault = changersFault(h.get());
    return fault.empty() || fail(err, fault);
}

bool readSecretFile(const std::string& path, std::string* text, std::string* err) {
    // The reparse point itself is opened, never its target.
    Handle h(CreateFileW(wide(nativePath(path)).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return fail(err, errorText(GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) return fail(err, errorText(GetLastError()));
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return fail(err, "not a regular file");
    if (std::string fault = readersFault(h.get()); !fault.empty()) return fail(err, fault);
    if (info.nFileSizeHigh || info.nFileSizeLow > DWORD(kMaxSecretBytes)) return fail(err, "too large for a secret");
    std::string data(info.nFileSizeLow, '\0');
    DWORD got = 0;
    if (!data.empty() && !ReadFile(h.get(), data.data(), DWORD(data.size()), &got, nullptr))
        return fail(err, errorText(GetLastError()));
    data.resize(got);
    *text = std::move(data);
    return true;
}

}  // namespace platform
