/*
 * Builds the argument vectors and command texts that the client sends to the backup server;
 * nothing here runs a program. There are three kinds: ssh vectors that log in (a plain login, a
 * host-key check, or one background login other steps reach through a control socket), step
 * command texts sent as the last word after an ssh vector, and rsync vectors that read snapshot
 * listings and records. Paths below the backup directory are joined with "/" through clientDir. As
 * a result, the marker, the byte-count file and the step arguments all point into the same
 * BACKUPDIR/CLIENT directory.
 */
#include "run/serverprotocol.h"

#include "util/text.h"

namespace proto {

namespace {

// For backupdir "/srv/backup" and client "web" this gives "/srv/backup/web".
std::string clientDir(const std::string& backupdir, const std::string& client) { return backupdir + "/" + client; }

}  // namespace

Argv sshVector(const std::string& user, const std::string& host, bool forwardAgent, const Argv& limits) {
    // BatchMode makes ssh fail rather than ask for a password, so an unattended step never waits.
    // accept-new takes a host key on first contact but refuses a changed one.
    Argv v = {"ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new"};
    v.insert(v.end(), limits.begin(), limits.end());
    if (forwardAgent) v.push_back("-A");
    v.push_back(user + "@" + host);
    return v;
}

Argv hostKeyVector(const std::string& target, const Argv& limits) {
    // This order, not sshVector's: the gate of a pulling client knows it so.
    Argv v = {"ssh", "-o", "StrictHostKeyChecking=accept-new", "-o", "BatchMode=yes"};
    v.insert(v.end(), limits.begin(), limits.end());
    // The remote command "true" does nothing, so this login only records the host key and reports
    // whether the login succeeded.
    v.insert(v.end(), {target, "true"});
    return v;
}

Argv sharedLoginVector(const std::string& user, const std::string& host, bool forwardAgent, const Argv& limits,
                       const std::string& socket, long persist) {
    Argv v = {"ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new"};
    v.insert(v.end(), limits.begin(), limits.end());
    // -N runs no remote command and ControlMaster=yes makes this ssh the holder of the socket. For
    // persist 600, ssh gets "ControlPersist=600".
    v.insert(v.end(), {"-o", "ControlMaster=yes", "-o", "ControlPath=" + socket, "-o",
                       "ControlPersist=" + std::to_string(persist), "-N"});
    if (forwardAgent) v.push_back("-A");  // only steps that ask for it get the agent
    v.push_back(user + "@" + host);
    return v;
}

// ControlMaster=no: a step never becomes a shared login itself (a user's
// "ControlMaster auto"); when the socket is gone it logs in on its own.
Argv sharedLoginOptions(const std::string& socket) {
    return {"-o", "ControlMaster=no", "-o", "ControlPath=" + socket};
}

Argv sharedLoginCheck(const std::string& user, const std::string& host, const std::string& socket) {
    // -O check asks the login listening at `socket` whether it still runs, without logging in
    // again. -O exit below tells it to end.
    return {"ssh", "-o", "ControlPath=" + socket, "-O", "check", user + "@" + host};
}

Argv sharedLoginExit(const std::string& user, const std::string& host, const std::string& socket) {
    return {"ssh", "-o", "ControlPath=" + socket, "-O", "exit", user + "@" + host};
}

std::string prepareCommand(const std::string& tag, const std::string& client, const std::string& backupdir) {
    // The order of the arguments (tag, client, backupdir) is the order stepCommand passes them to
    // the server's step. Finish and release pass only client and backupdir.
    return stepCommand(Step::Prepare, {tag, client, backupdir});
}

std::string finishCommand(const std::string& client, const std::string& backupdir) {
    return stepCommand(Step::Finished, {client, backupdir});
}

std::string releaseCommand(const std::string& client, const std::string& backupdir) {
    return stepCommand(Step::Release, {client, backupdir});
}

std::string markerPath(const std::string& backupdir, const std::string& client) {
    // The marker lies in the client's current directory, so its path changes with backupdir and
    // client just as the step commands do.
    return clientDir(backupdir, client) + "/" + kCurrent + "/" + kMarker;
}

std::string markerCommand(const std::string& backupdir, const std::string& client) {
    // The path goes through shellWord because ssh hands the command text to the remote shell,
    // which would split a path that holds a blank.
    return "touch " + shellWord(markerPath(backupdir, client));
}

std::string countCommand(long long bytes, const std::string& backupdir, const std::string& client) {
    // For bytes 1048576 the file holds "sent 1048576 bytes". The number is formed from digits
    // alone, so it can sit inside the single quotes as it is.
    return "echo 'sent " + std::to_string(bytes) + " bytes' > " +
           shellWord(clientDir(backupdir, client) + "/" + kStatFile);
}

std::string recordCommand(const RunRecord& r, const std::string& backupdir) {
    // Client and backupdir come first, followed by the record's fields in the order recordFields
    // gives them.
    std::vector<std::string> args = {r.client, backupdir};
    for (auto& f : recordFields(r)) args.push_back(std::move(f));
    return stepCommand(Step::Record, args);
}

Argv linkDests(const std::string& backpath, const std::string& lnprefix) {
    Argv v;
    // With backpath "/b/web" and lnprefix "home/", the first reference gives
    // "--link-dest=/b/web/latest/home/", one option per reference.
    for (const char* ref : kReferences) v.push_back("--link-dest=" + backpath + "/" + ref + "/" + lnprefix);
    return v;
}

std::string checkCommand(const std::string& client, const std::string& backupdir) {
    return stepCommand(Step::Check, {client, backupdir});
}

Argv listSnapshotsVector(const std::string& remoteSnapshots, long timeout) {
    // The trailing "/" makes rsync list the directory's contents rather than the directory itself.
    return {"rsync", "--list-only", "--timeout=" + std::to_string(timeout), remoteSnapshots + "/"};
}

Argv fetchVector(const std::vector<std::string>& remoteFiles, const std::string& dest, long timeout) {
    // -t keeps modification times, and each file lands in dest/ under its own base name.
    Argv v = {"rsync", "-t", "--timeout=" + std::to_string(timeout)};
    v.insert(v.end(), remoteFiles.begin(), remoteFiles.end());
    v.push_back(dest + "/");
    return v;
}

Argv snapshotRecordsVector(const std::vector<std::string>& remoteSnapshotDirs, const std::string& dest, long timeout) {
    // -r is needed to enter each snapshot directory. The leading "/" anchors each pattern at the
    // top of the transfer, where each source directory appears as NAME.
    Argv v = {"rsync", "-rt", "--timeout=" + std::to_string(timeout), "--include=/*/"};
    for (const char* f : {kMarker, kStatFile, kRecordFile}) v.push_back(std::string("--include=/*/") + f);
    // rsync applies the first rule that matches, so this exclude must follow the includes. It
    // stops the transfer from entering anything deeper than NAME/FILE.
    v.push_back("--exclude=*");
    v.insert(v.end(), remoteSnapshotDirs.begin(), remoteSnapshotDirs.end());
    v.push_back(dest + "/");
    return v;
}

Argv fetchFileVector(const std::string& remoteFile, const std::string& destFile, long timeout) {
    // A single source and an explicit file name, so the local copy takes `destFile`'s name rather
    // than the remote one.
    return {"rsync", "-t", "--timeout=" + std::to_string(timeout), remoteFile, destFile};
}

}  // namespace proto
