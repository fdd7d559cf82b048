// A fixture for the seam's own tests: a fresh directory per test, made and
// removed through the seam, with files written and read back through it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"

class SeamDirTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override { ASSERT_TRUE(platform::makeTempDir(&dir, nullptr)); }
    void TearDown() override { platform::removeTree(dir); }
    std::string at(const std::string& name) const { return platform::joinPath(dir, name); }
    void write(const std::string& path, const std::string& text) {
        std::FILE* f = nullptr;
        ASSERT_TRUE(platform::openWrite(path, platform::Access::Private, &f, nullptr)) << path;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    // The whole file; "(missing)" when it cannot be opened.
    static std::string read(const std::string& path) {
        std::FILE* f = nullptr;
        if (!platform::openRead(path, &f, nullptr)) return "(missing)";
        std::string text;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        std::fclose(f);
        return text;
    }
};
