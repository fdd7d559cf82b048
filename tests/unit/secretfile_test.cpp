// A secret is read only from a file no other account can read or swap.
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "unit/seam_dir.h"

namespace {

// Each test gets a fresh directory from SeamDirTest.
class SecretFile : public SeamDirTest {};

TEST_F(SecretFile, OnlyTheAccountsOwnPrivateRegularFile) {
    const std::string secret = at("secret");
    write(secret, "pw-one\n");
    ASSERT_EQ(symlink(secret.c_str(), at("link").c_str()), 0);
    ASSERT_EQ(mkdir(at("dir").c_str(), 0700), 0);
    // The file is one byte over kMaxSecretBytes.
    write(at("big"), std::string(platform::kMaxSecretBytes + 1, 'x'));
    // A root process lends the file to uid 65534; otherwise uid 0 is picked, though only root can
    // chown.
    const uid_t other = geteuid() == 0 ? 65534 : 0;  // nobody, or root
    write(at("theirs"), "pw\n");
    // When the chown cannot happen, "theirs" stays the caller's own and is expected to read as
    // "pw\n".
    const bool canGive = geteuid() == 0 && chown(at("theirs").c_str(), other, 0) == 0;
    const struct {
        std::string name;
        mode_t mode;
        std::string error;  // empty: read
    } cases[] = {
        {"secret", 0600, ""},
        {"secret", 0400, ""},
        {"secret", 0640, "others may read or change it (mode 0640); make it 0600"},
        {"secret", 0604, "others may read or change it (mode 0604); make it 0600"},
        {"secret", 0620, "others may read or change it (mode 0620); make it 0600"},
        {"link", 0600, "Too many levels of symbolic links"},
        {"dir", 0700, "not a regular file"},
        {"big", 0600, "too large for a secret"},
        {"missing", 0600, "No such file or directory"},
        {"theirs", 0600, canGive ? "it belongs to another account" : ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.mode));
        // "missing" has no file to chmod, and chmod on "link" would change "secret" through it.
        if (c.name != "missing" && c.name != "link") {
            ASSERT_EQ(chmod(at(c.name).c_str(), c.mode), 0);
        }
        // text starts as "unchanged" so a failed read can be seen to leave it untouched.
        std::string text = "unchanged", err;
        const bool ok = platform::readSecretFile(at(c.name), &text, &err);
        EXPECT_EQ(ok, c.error.empty()) << err;
        EXPECT_EQ(err, c.error);
        EXPECT_EQ(text, !ok ? "unchanged" : c.name == "secret" ? "pw-one\n" : "pw\n");
    }
}

}  // namespace
