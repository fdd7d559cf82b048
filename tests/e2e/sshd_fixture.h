// A backup server on 127.0.0.1 for one test: a throwaway login set up by
// server/install.sh (which also installs the server scripts in /usr/sbin),
// and, for the tests that talk ssh, an sshd of its own.
#pragma once

#include <atomic>
#include <map>
#include <thread>

#include "e2e/harness.h"

namespace e2e {

struct ToolResult {
    int status = -1;
    std::string out, err;
};

// Runs a tool from the test (not the program under test) and waits for it.
ToolResult runTool(const std::vector<std::string>& argv, const std::string& input = "");

// The throwaway backup login: created per test, removed afterwards.
class BackupUser : public Sandbox {
protected:
    std::string user;    // login name
    fs::path home;       // its home directory, the remote commands' working directory
    fs::path backup;     // home/backup, the default backup directory
    fs::path clientKey;  // the client's private key, no passphrase; its .pub is authorized

    void SetUp() override;
    void TearDown() override;

    // Runs `command` through /bin/sh as the backup user in its home.
    ToolResult asUser(const std::string& command);
    // A key pair in root/keys; returns the private key's path.
    fs::path makeKey(const std::string& name);
    // Adds the public half of `key` to the user's authorized_keys through
    // install.sh: unrestricted, or confined to `client` by the gate (pulling
    // from `pullHost` when given).
    void authorize(const fs::path& key, const std::string& client = "", const std::string& pullHost = "");
    // Sets the modification time of every path to `hoursAgo` hours before now.
    static void age(const std::vector<fs::path>& paths, int hoursAgo);
};

class SshServer : public BackupUser {
protected:
    int port = 0;
    fs::path sshConfig;  // the client's ssh configuration
    fs::path knownHosts;

    void SetUp() override;
    void TearDown() override;

    // The client's ssh configuration, offering the `identities` in order (a
    // private key, or a public key whose private half only an agent holds).
    void writeSshConfig(const std::vector<fs::path>& identities);
    // A self-contained install whose bin/ssh adds -F sshConfig; `conf` comes
    // after the lines that point the program at this server as the user.
    void installClient(const std::string& conf);
    std::string serverLines() const;
    // Set, the steps below share one login, as a run does; it goes with
    // closeSharedLogin(), which a change of the key's options needs (a
    // shared login keeps the options it logged in with).
    bool shareLogins = false;
    void closeSharedLogin();
    // Runs `command` on the server through ssh, as the client would.
    ToolResult onServer(const std::string& command);
    // rsync run as the client would, through the test's ssh configuration.
    ToolResult rsyncToServer(const std::vector<std::string>& args);
    // Stops sshd and returns what it logged (one line per login).
    std::string stopServer();
    // The processes named `program` that this test's sshd started, however
    // deep: never another test's, nor anything else of the machine.
    std::vector<long long> sshdDescendants(const std::string& program) const;

private:
    std::thread sshd;
    std::atomic<bool> sshdExited{false};
    std::string sshdLog;  // written by the sshd thread before sshdExited
    fs::path pidFile;
    bool startSshd(const fs::path& config);
    std::vector<std::string> loginOptions() const;
    void stopSshd();
};

// Every entry below `dir` with its kind, link target or content and time:
// equal results mean nothing there changed.
std::map<std::string, std::string> treeState(const fs::path& dir);


}  // namespace e2e
