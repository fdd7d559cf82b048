/*
 * Builds the certificates the mail tests use, starts and stops the Python helpers they talk to,
 * and reads back what the recording server stored. testCerts makes every certificate with the
 * openssl tool, once per test program, in a temporary directory that is removed when the program
 * exits. Peer::start spawns a helper and waits until it has written its port to a file, so port()
 * is only meaningful after start returns empty text. stop and wait reap the child and reset pid_
 * to -1, so each later call does nothing. receivedMail parses the numbered envelope and content
 * files the server leaves in its output directory.
 */
#include "e2e/mail_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "e2e/harness.h"
#include "platform/platform.h"

extern char** environ;

namespace e2e {

namespace {

// The helper scripts are looked up in an e2e directory two levels above the path named by
// FAKE_RECORDER.
fs::path scriptDir() { return fs::path(FAKE_RECORDER).parent_path().parent_path() / "e2e"; }

// Returns empty text on success. On failure it names the subcommand, which is the first argument,
// and adds the start error and the captured standard error.
std::string openssl(const Strings& args) {
    platform::ChildSpec proc;
    proc.argv = {"openssl"};
    proc.argv.insert(proc.argv.end(), args.begin(), args.end());
    proc.err = platform::ErrOutput::Capture;
    platform::ChildResult r = platform::runChild(proc);
    if (r.started && r.status == 0) return {};
    return "openssl " + args.front() + " failed: " + r.error + r.err;
}

// error keeps the first failure, and every later step is skipped once it is set.
struct CertStore {
    fs::path dir;
    TestCerts certs;
    std::string error;

    CertStore() {
        std::string made;
        if (!platform::makeTempDir(&made, &error)) return;
        dir = made;
        certs.ca = dir / "ca.pem";
        certs.key = dir / "server.key";
        certs.good = dir / "good.pem";
        certs.nameOnly = dir / "name-only.pem";
        certs.otherName = dir / "other-name.pem";
        certs.stranger = dir / "stranger.pem";
        // A fresh unencrypted P-256 EC key, shared by both CA certificates.
        const Strings ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
        auto ca = [&](const fs::path& key, const fs::path& cert, const std::string& name) {
            Strings a = {"req", "-x509"};
            a.insert(a.end(), ec.begin(), ec.end());
            a.insert(a.end(), {"-keyout", key.string(), "-out", cert.string(), "-days", "30", "-subj", "/CN=" + name});
            return openssl(a);
        };
        // Signs a request for the one shared server key with the given CA, taking subjectAltName
        // and the server-auth usages from an extension file. The CSR and extension files are
        // rewritten on each call, so these calls must run one after another.
        auto server = [&](const fs::path& caCert, const fs::path& caKey, const fs::path& out, const std::string& cn,
                          const std::string& san, int serial) {
            fs::path csr = dir / "server.csr", ext = dir / "ext.cnf";
            std::ofstream(ext) << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n"
                               << "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
            std::string err = openssl({"req", "-new", "-key", certs.key.string(), "-out", csr.string(), "-subj", "/CN=" + cn});
            if (err.empty())
                err = openssl({"x509", "-req", "-in", csr.string(), "-CA", caCert.string(), "-CAkey", caKey.string(),
                               "-set_serial", std::to_string(serial), "-days", "30", "-extfile", ext.string(), "-out",
                               out.string()});
            return err;
        };
        const fs::path caKey = dir / "ca.key", strangerCa = dir / "stranger-ca.pem", strangerKey = dir / "stranger-ca.key";
        // Order matters: both CA keys and the server key must exist before the server steps sign
        // with them. Both CAs have the same subject, so only the signature tells them apart.
        for (auto step : std::vector<std::function<std::string()>>{
                 [&] { return ca(caKey, certs.ca, "quelmere test CA"); },
                 [&] { return ca(strangerKey, strangerCa, "quelmere test CA"); },  // same name, other key
                 [&] { return openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                                       certs.key.string()}); },
                 [&] { return server(certs.ca, caKey, certs.good, "localhost", "DNS:localhost,IP:127.0.0.1", 2); },
                 [&] { return server(certs.ca, caKey, certs.nameOnly, "localhost", "DNS:localhost", 3); },
                 [&] { return server(certs.ca, caKey, certs.otherName, "otherhost.example", "DNS:otherhost.example", 4); },
                 [&] { return server(strangerCa, strangerKey, certs.stranger, "localhost", "DNS:localhost,IP:127.0.0.1", 5); },
             }) {
            // Once a step has failed, the later steps do not run, so error names the first cause.
            if (error.empty()) error = step();
        }
    }
    // Deletes the keys along with the certificates.
    ~CertStore() {
        if (!dir.empty()) platform::removeTree(dir.string());
    }
};

}  // namespace

const TestCerts& testCerts() {
    // A function-local static is built once, on the first call, and every later test gets the same
    // files. The EXPECT reports a creation failure in each test that asks for them.
    static CertStore store;
    EXPECT_EQ(store.error, "");
    return store.certs;
}

std::string Peer::start(const std::string& script, const Strings& args, const fs::path& portFile,
                        const fs::path& logFile) {
    Strings all = {"/usr/bin/python3", (scriptDir() / script).string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input comes from /dev/null. Standard output is appended to logFile, and standard
    // error is duplicated onto it, so the log holds both.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // posix_spawn does not search PATH, which is why argv[0] is an absolute interpreter path.
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        pid_ = -1;
        return "cannot start " + script + ": " + std::strerror(rc);
    }
    // Readiness, not timing: the helper writes its port once it listens.
    for (int i = 0; i < 3000 && !fs::exists(portFile); ++i) {
        int status = 0;
        // The child is reaped here so it leaves no zombie. pid_ is reset so that stop never
        // signals a process ID that has since been reused.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return script + " ended early: " + readFile(logFile);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On this timeout the child keeps running with pid_ still set, and the destructor's stop ends
    // it.
    if (!fs::exists(portFile)) return script + " did not start listening: " + readFile(logFile);
    port_ = std::stoi(readFile(portFile));
    return {};
}

void Peer::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    wait();
}

void Peer::wait() {
    if (pid_ <= 0) return;
    int status = 0;
    // Retries only a wait cut short by a signal; any other error also leaves the loop.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

// Reads mail.1, mail.2 and so on, and stops at the first number without an envelope file. Each
// envelope line is split at its first space into key and value; a line without a space becomes a
// key with an empty value. Unknown keys are ignored. option and rcpt collect every occurrence,
// while the other keys keep the last one seen.
std::vector<Received> receivedMail(const fs::path& out) {
    std::vector<Received> mails;
    for (int n = 1;; ++n) {
        fs::path base = out / ("mail." + std::to_string(n));
        if (!fs::exists(base.string() + ".envelope")) break;
        Received m;
        std::istringstream lines(readFile(base.string() + ".envelope"));
        for (std::string line; std::getline(lines, line);) {
            size_t sp = line.find(' ');
            std::string key = line.substr(0, sp), value = sp == std::string::npos ? "" : line.substr(sp + 1);
            if (key == "helo") m.helo = value;
            if (key == "tls") m.tls = value == "yes";
            if (key == "from") m.from = value;
            if (key == "option") m.options.push_back(value);
            if (key == "rcpt") m.rcpt.push_back(value);
            if (key == "auth") m.auth = value;
        }
        m.content = readFile(base.string() + ".content");
        mails.push_back(std::move(m));
    }
    return mails;
}

}  // namespace e2e
