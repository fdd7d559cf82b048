// TLS with Schannel, the system's own library: no TLS library ships beside
// quelmere.exe. Schannel only transforms buffers; every byte goes through
// the platform seam with its time limits. The certificate is checked by us
// (manual validation) against the Windows trust store and the server name,
// and anything short of a clean result fails.
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS            // SCH_CREDENTIALS
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS  // the revocation wait
#include "platform/win32.h"

#include <subauth.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>

#include <algorithm>
#include <cstdio>

#include "platform/platform.h"
#include "platform/tls.h"

namespace platform::tls {

struct Session {
    platform::Socket sock = platform::kNoSocket;
    CredHandle cred{};
    CtxtHandle ctx{};
    bool haveCred = false, haveCtx = false;
    SecPkgContext_StreamSizes sizes{};
    std::string in;     // received, not yet decrypted
    std::string plain;  // decrypted, not yet read
    bool closed = false;
    bool withoutClientCert = false;  // the server asked for one; we have none
    double limit = 0;   // seconds for each stalled send

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (haveCtx) DeleteSecurityContext(&ctx);
        if (haveCred) FreeCredentialsHandle(&cred);
    }
};

namespace {

double now() { return platform::monotonicSeconds(); }

using win32::wide;

// The system's text with the status code, which a search finds.
std::string statusText(DWORD code) {
    char code16[16];
    std::snprintf(code16, sizeof code16, "0x%08lx", static_cast<unsigned long>(code));
    const std::string text = win32::errorText(code);
    if (text == "error " + std::to_string(code)) return std::string("error ") + code16;  // none known
    return text + " (" + code16 + ")";
}

// Empty text when all of it went out, else why not.
std::string sendRaw(Session& s, const char* data, size_t size) {
    std::string err;
    return platform::sendAll(s.sock, std::string_view(data, size), s.limit, &err) ? std::string() : err;
}

// Reads whatever the peer sends next into `s.in`; false with `err` when the
// wait fails or the peer closed.
bool readMore(Session& s, double deadline, std::string& err) {
    char buf[16384];
    size_t got = 0;
    if (!platform::receive(s.sock, buf, sizeof buf, deadline - now(), &got, &err)) return false;
    if (got == 0) {
        err = "connection closed by server";
        return false;
    }
    s.in.append(buf, got);
    return true;
}

std::string acquire(Session& s) {
    wchar_t package[] = UNISP_NAME_W;
    const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    // TLS 1.3 where the system has it, 1.2 otherwise; nothing older.
    TLS_PARAMETERS params{};
    params.grbitDisabledProtocols = ~DWORD(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
    SCH_CREDENTIALS modern{};
    modern.dwVersion = SCH_CREDENTIALS_VERSION;
    modern.dwFlags = flags;
    modern.cTlsParameters = 1;
    modern.pTlsParameters = &params;
    SECURITY_STATUS st = AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &modern, nullptr,
                                                   nullptr, &s.cred, nullptr);
    if (st != SEC_E_OK) {
        // Systems before Windows 10 1809 know only the older structure.
        SCHANNEL_CRED cred{};
        cred.dwVersion = SCHANNEL_CRED_VERSION;
        cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        cred.dwFlags = flags;
        st = AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr,
                                       &s.cred, nullptr);
    }
    if (st != SEC_E_OK) return "TLS setup failed: " + statusText(DWORD(st));
    s.haveCred = true;
    return {};
}

constexpr ULONG kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                           ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;

// One step of the handshake: what the server sent in, our token out.
SECURITY_STATUS step(Session& s, std::wstring& target, std::string& extra, std::string& err) {
    SecBuffer inBufs[2] = {{ULONG(s.in.size()), SECBUFFER_TOKEN, s.in.data()}, {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBufs};
    SecBuffer outBuf{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
    ULONG attrs = 0;
    const ULONG request = kRequest | (s.withoutClientCert ? ISC_REQ_USE_SUPPLIED_CREDS : 0);
    SECURITY_STATUS st = InitializeSecurityContextW(&s.cred, s.haveCtx ? &s.ctx : nullptr, target.data(), request, 0,
                                                    0, s.haveCtx ? &inDesc : nullptr, 0, &s.ctx, &outDesc, &attrs,
                                                    nullptr);
    if (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED) s.haveCtx = true;  // it stays valid from then on
    if (outBuf.pvBuffer && outBuf.cbBuffer > 0 && (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED))
        err = sendRaw(s, static_cast<const char*>(outBuf.pvBuffer), outBuf.cbBuffer);
    if (outBuf.pvBuffer) FreeContextBuffer(outBuf.pvBuffer);
    extra.clear();
    if (inBufs[1].BufferType == SECBUFFER_EXTRA && inBufs[1].cbBuffer > 0)
        extra = s.in.substr(s.in.size() - inBufs[1].cbBuffer);
    return st;
}

std::string handshake(Session& s, const std::string& host, double seconds) {
    std::wstring target = wide(host);
    const double deadline = now() + seconds;
    std::string err, extra;
    SECURITY_STATUS st = step(s, target, extra, err);  // the client's hello
    bool needMore = true;
    while (err.empty() && (st == SEC_I_CONTINUE_NEEDED || st == SEC_E_INCOMPLETE_MESSAGE)) {
        if (needMore && !readMore(s, deadline, err)) break;
        st = step(s, target, extra, err);
        if (st == SEC_I_INCOMPLETE_CREDENTIALS && !s.withoutClientCert) {
            // The server asked for a client certificate: go on without one,
            // from the same input.
            s.withoutClientCert = true;
            st = step(s, target, extra, err);
        }
        if (st == SEC_E_INCOMPLETE_MESSAGE) {
            needMore = true;
            continue;
        }
        s.in = extra;  // the start of the next message, or of the data after the handshake
        needMore = s.in.empty();
    }
    if (!err.empty()) return "TLS handshake with " + host + " failed: " + err;
    if (st != SEC_E_OK) return "TLS handshake with " + host + " failed: " + statusText(DWORD(st));
    st = QueryContextAttributesW(&s.ctx, SECPKG_ATTR_STREAM_SIZES, &s.sizes);
    if (st != SEC_E_OK) return "TLS handshake with " + host + " failed: " + statusText(DWORD(st));
    return {};
}

constexpr DWORD kRevocationWaitMs = 15000;  // per list or responder, when one is unreachable

std::string trustText(DWORD status) {
    static const struct {
        DWORD bit;
        const char* text;
    } kProblems[] = {
        {CERT_TRUST_IS_UNTRUSTED_ROOT, "not from a trusted root"},
        {CERT_TRUST_IS_PARTIAL_CHAIN, "no chain to a trusted root"},
        {CERT_TRUST_IS_NOT_TIME_VALID, "expired or not yet valid"},
        {CERT_TRUST_IS_REVOKED, "revoked"},
        {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "bad signature"},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "not for servers"},
    };
    for (const auto& p : kProblems)
        if (status & p.bit) return p.text;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
    return std::string("chain status ") + code;
}

// The chain must end in a root the system trusts, for server use, and the
// SSL policy must find `host` in the certificate.
std::string verify(Session& s, const std::string& host) {
    PCCERT_CONTEXT cert = nullptr;
    if (QueryContextAttributesW(&s.ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK || !cert)
        return "TLS handshake with " + host + " failed: no certificate";
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    std::string err;
    para.dwUrlRetrievalTimeout = kRevocationWaitMs;
    // Revocation is checked; a list that cannot be fetched (offline) is no
    // failure, a revoked certificate is.
    const DWORD unknownRevocation = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    if (!CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para,
                                 CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, nullptr, &chain)) {
        err = statusText(GetLastError());
        chain = nullptr;
    } else if ((chain->TrustStatus.dwErrorStatus & ~unknownRevocation) != CERT_TRUST_NO_ERROR) {
        // The policy below judges these too; checking them first also holds
        // where a policy lets one pass (Wine does so for a partial chain).
        err = trustText(chain->TrustStatus.dwErrorStatus);
    } else {
        std::wstring name = wide(host);
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
        extra.cbSize = sizeof extra;
        extra.dwAuthType = AUTHTYPE_SERVER;
        extra.pwszServerName = name.data();
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
        policy.pvExtraPolicyPara = &extra;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
            err = statusText(GetLastError());
        else if (status.dwError != 0)
            err = win32::certificateProblem(status.dwError, host);
    }
    if (chain) CertFreeCertificateChain(chain);  // also when its trust status failed it
    CertFreeCertificateContext(cert);
    return err.empty() ? std::string() : "certificate of " + host + " not accepted: " + err;
}

// Decrypts what `s.in` holds into `s.plain`; false while a record is incomplete.
bool decrypt(Session& s, std::string& err) {
    SecBuffer bufs[4] = {{ULONG(s.in.size()), SECBUFFER_DATA, s.in.data()},
                         {0, SECBUFFER_EMPTY, nullptr},
                         {0, SECBUFFER_EMPTY, nullptr},
                         {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
    SECURITY_STATUS st = DecryptMessage(&s.ctx, &desc, 0, nullptr);
    if (st == SEC_E_INCOMPLETE_MESSAGE) return false;
    if (st == SEC_I_CONTEXT_EXPIRED) {
        s.closed = true;  // the server's closing alert
        s.in.clear();
        return true;
    }
    if (st != SEC_E_OK) {
        // Renegotiation included: nothing the server sends mid-stream may change the session.
        err = statusText(DWORD(st));
        return true;
    }
    std::string extra;
    for (auto& b : bufs) {
        if (b.BufferType == SECBUFFER_DATA) s.plain.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
        if (b.BufferType == SECBUFFER_EXTRA) extra.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
    }
    s.in = extra;
    return true;
}

}  // namespace

}  // namespace platform::tls

namespace platform::win32 {

// The SSL policy's verdicts in words: the system has no text for some of
// them (Wine none at all), and "error 0x800b010f" tells an administrator
// nothing. The code stays, for a search.
std::string certificateProblem(DWORD code, const std::string& host) {
    static const struct {
        DWORD code;
        const char* text;
    } kVerdicts[] = {
        {DWORD(CERT_E_CN_NO_MATCH), "it is made out for another name than "},
        {DWORD(CERT_E_EXPIRED), "expired or not yet valid"},
        {DWORD(CERT_E_UNTRUSTEDROOT), "not from a trusted root"},
        {DWORD(CERT_E_CHAINING), "no chain to a trusted root"},
        {DWORD(CERT_E_WRONG_USAGE), "not for servers"},
        {DWORD(CRYPT_E_REVOKED), "revoked"},
        {DWORD(TRUST_E_CERT_SIGNATURE), "bad signature"},
    };
    char code16[16];
    std::snprintf(code16, sizeof code16, "0x%08lx", static_cast<unsigned long>(code));
    for (const auto& v : kVerdicts)
        if (v.code == code)
            return std::string(v.text) + (code == DWORD(CERT_E_CN_NO_MATCH) ? host : "") + " (" + code16 + ")";
    return tls::statusText(code);
}

}  // namespace platform::win32

namespace platform::tls {

bool start(platform::Socket sock, const std::string& host, double seconds, Session** session, std::string* err) {
    *session = nullptr;
    if (host.empty()) {
        *err = "no server name to check the certificate against";
        return false;
    }
    auto* s = new Session;
    s->sock = sock;
    s->limit = seconds;
    *err = acquire(*s);
    if (err->empty()) *err = handshake(*s, host, seconds);
    if (err->empty()) *err = verify(*s, host);
    if (!err->empty()) {
        close(s, false);
        return false;
    }
    *session = s;
    return true;
}

bool send(Session* s, std::string_view data, double seconds, std::string* err) {
    s->limit = seconds;
    std::string record;
    while (!data.empty()) {
        const size_t n = std::min<size_t>(data.size(), s->sizes.cbMaximumMessage);
        record.assign(s->sizes.cbHeader + n + s->sizes.cbTrailer, '\0');
        std::copy(data.begin(), data.begin() + n, record.begin() + s->sizes.cbHeader);
        SecBuffer bufs[4] = {{s->sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                             {ULONG(n), SECBUFFER_DATA, record.data() + s->sizes.cbHeader},
                             {s->sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + s->sizes.cbHeader + n},
                             {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
        SECURITY_STATUS st = EncryptMessage(&s->ctx, 0, &desc, 0);
        if (st != SEC_E_OK) {
            *err = statusText(DWORD(st));
            return false;
        }
        *err = sendRaw(*s, record.data(), bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer);
        if (!err->empty()) return false;
        data.remove_prefix(n);
    }
    return true;
}

bool receive(Session* s, char* buf, std::size_t size, double seconds, std::size_t* got, std::string* err) {
    *got = 0;
    const double deadline = now() + seconds;
    while (s->plain.empty() && !s->closed) {
        if (!s->in.empty() && decrypt(*s, *err)) {
            if (!err->empty()) return false;
            continue;
        }
        if (!readMore(*s, deadline, *err)) {
            if (*err != "connection closed by server") return false;
            err->clear();
            s->closed = true;  // closed without the alert: nothing more to read
        }
    }
    *got = std::min(size, s->plain.size());
    std::copy(s->plain.begin(), s->plain.begin() + std::ptrdiff_t(*got), buf);
    s->plain.erase(0, *got);
    return true;
}

void close(Session* s, bool notifyPeer) {
    if (!s) return;
    if (notifyPeer && s->haveCtx) {
        DWORD type = SCHANNEL_SHUTDOWN;
        SecBuffer in{sizeof type, SECBUFFER_TOKEN, &type};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &in};
        if (ApplyControlToken(&s->ctx, &inDesc) == SEC_E_OK) {
            SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
            SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
            ULONG attrs = 0;
            SECURITY_STATUS st = InitializeSecurityContextW(&s->cred, &s->ctx, nullptr, kRequest, 0, 0, nullptr, 0,
                                                            &s->ctx, &outDesc, &attrs, nullptr);
            if ((st == SEC_E_OK || st == SEC_I_CONTEXT_EXPIRED) && out.pvBuffer && out.cbBuffer > 0)
                (void)sendRaw(*s, static_cast<const char*>(out.pvBuffer), out.cbBuffer);  // its fate changes nothing
            if (out.pvBuffer) FreeContextBuffer(out.pvBuffer);
        }
    }
    delete s;
}

}  // namespace platform::tls
