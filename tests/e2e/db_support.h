// Real database servers for the tests of dumps: PostgreSQL and MariaDB from
// Debian's packages, each started by the test in a directory of its own as
// the unprivileged account "nobody", reachable only through a unix socket
// there, and stopped by the test that started it.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "e2e/sshd_fixture.h"

namespace e2e {

// Polls `ready` every 50 ms until it holds, for at most `seconds`.
bool waitUntil(const std::function<bool()>& ready, double seconds);

// A client session that stays open while the test goes on: what it is given
// runs in one connection, in order; close() ends it and waits for it.
class Session {
public:
    explicit Session(const std::string& shellCommand);
    ~Session();
    void send(const std::string& text);
    int close();

private:
    std::FILE* pipe_ = nullptr;
};

// Each table of a database with its row count and a checksum of its rows:
// equal maps mean equal contents.
using TableSums = std::map<std::string, std::string>;

class PgCluster {
public:
    // Why the cluster cannot run here (the packages are missing), or empty.
    static std::string unavailable();
    // initdb and start below `dir`; returns why it failed, or empty.
    std::string start(const fs::path& dir);
    void stop();
    // "-h SOCKETDIR -U postgres": what a client needs to reach it.
    std::string connection() const;
    // Runs `sql` in `db` through psql; its output without alignment.
    ToolResult sql(const std::string& db, const std::string& sql) const;
    TableSums sums(const std::string& db) const;
    fs::path socketDir;

private:
    fs::path bin, data;
    bool running = false;
};

class MariaServer {
public:
    static std::string unavailable();
    std::string start(const fs::path& dir);
    void stop();
    // "--socket=PATH -u root".
    std::string connection() const;
    ToolResult sql(const std::string& db, const std::string& sql) const;
    // Runs the statements of `script` (a dump) as the mariadb client does.
    ToolResult load(const std::string& script) const;
    TableSums sums(const std::string& db) const;
    fs::path socket;

private:
    fs::path data;
    bool running = false;
};

}  // namespace e2e
