// Initiator mode: rsync runs on the backup server and pulls the data from the
// host named in `initiatorfor`, logging in there with the client's key through
// the forwarded agent. All three roles live on 127.0.0.1 here.
#include "e2e/sshd_fixture.h"

namespace e2e {
namespace {

using Pull = SshServer;

TEST_F(Pull, RsyncOnTheServerPullsThroughTheForwardedAgent) {
    fs::path docs = root / "docs";
    writeFile(docs / "a.txt", "alpha\n");
    writeFile(docs / "sub" / "b.txt", "beta\n");
    // The server holds no key of its own: only the forwarded agent opens the
    // login on the pulled host.
    ASSERT_FALSE(fs::exists(home / ".ssh" / "id_ed25519"));
    installClient("root=" + docs.string() + "\ninitiatorfor=127.0.0.1\ninitiatoruser=" + user +
                  "\nsshagent=" + clientKey.string() + "\n");

    RunResult r = run({"-D", "1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Through the run's shared login, which forwards the agent to the steps that ask for it.
    std::string onServer = "ssh -o BatchMode=yes -o StrictHostKeyChecking=accept-new -o ConnectTimeout=60 -o "
                           "ServerAliveInterval=30 -o ServerAliveCountMax=4 -o ControlMaster=no -o ControlPath=";
    EXPECT_TRUE(contains(r.out, "syncing: " + onServer)) << r.out;
    EXPECT_TRUE(contains(r.out, "/ssh -A " + user + "@127.0.0.1 rsync -rliitvz -H ")) << r.out;
    EXPECT_TRUE(contains(r.out, "-o ControlPersist=300 -N -A " + user + "@127.0.0.1\n")) << r.out;
    EXPECT_TRUE(contains(r.out, " " + user + "@127.0.0.1:" + docs.string() + "/ backup/pc1/current/" + lnprefix(docs) +
                                    "/\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "backup done\n"));

    fs::path snap = fs::canonical(backup / "pc1" / "lastgood") / lnprefix(docs);
    EXPECT_EQ(readFile(snap / "a.txt"), "alpha\n");
    EXPECT_EQ(readFile(snap / "sub" / "b.txt"), "beta\n");
    EXPECT_TRUE(contains(readIndexFile(snap.parent_path() / ("fileindex:" + lnprefix(docs))), "sub/b.txt\n"));
    // The pulled host's key was accepted on the server, by the server's ssh.
    ToolResult known = runTool({"ssh-keygen", "-F", "[127.0.0.1]:" + std::to_string(port), "-f",
                                (home / ".ssh" / "known_hosts").string()});
    EXPECT_EQ(known.status, 0) << known.out << known.err;
}

// The server's shell sees the transfer's words quoted: a root that holds
// "$" is pulled from where it names, not from a shortened path.
TEST_F(Pull, RootsWithShellCharactersArePulledFromWhereTheyName) {
    fs::path docs = root / "price$x";
    writeFile(docs / "a.txt", "the priced one\n");
    writeFile(root / "price" / "a.txt", "the wrong one\n");
    installClient("root=" + docs.string() + "\ninitiatorfor=127.0.0.1\ninitiatoruser=" + user +
                  "\nsshagent=" + clientKey.string() + "\n");
    RunResult r = run({});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    fs::path snap = fs::canonical(backup / "pc1" / "lastgood") / lnprefix(docs);
    EXPECT_EQ(readFile(snap / "a.txt"), "the priced one\n");
}

TEST_F(Pull, AConfinedKeyPullsOnlyFromItsHost) {
    fs::path docs = root / "docs";
    writeFile(docs / "a.txt", "alpha\n");
    // The pulled host's own key, held by the agent, opens the login there;
    // the client's key reaches the server only through the gate.
    fs::path pullKey = makeKey("pulled");
    ASSERT_NO_FATAL_FAILURE(authorize(pullKey));
    ASSERT_NO_FATAL_FAILURE(authorize(clientKey, "pc1", "127.0.0.1"));
    installClient("root=" + docs.string() + "\ninitiatorfor=127.0.0.1\ninitiatoruser=" + user +
                  "\nsshagent=" + pullKey.string() + "\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    fs::path snap = fs::canonical(backup / "pc1" / "lastgood") / lnprefix(docs);
    EXPECT_EQ(readFile(snap / "a.txt"), "alpha\n");

    // Another host is refused, with the run failing: already its key's first login, which the run checks.
    installClient("root=" + docs.string() + "\ninitiatorfor=localhost\ninitiatoruser=" + user +
                  "\nsshagent=" + pullKey.string() + "\n");
    r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "the first login for " + docs.string() +
                                    " failed: exitcode 1: dunfeld_gate: refused: ssh is allowed only to accept the key"))
        << r.out;
    EXPECT_EQ(fs::canonical(backup / "pc1" / "lastgood") / lnprefix(docs), snap);
}

}  // namespace
}  // namespace e2e
