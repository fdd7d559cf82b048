// Text files kept gzip-compressed (the file indexes): written so, and read
// back as a stream whichever form they have, the plain one of older runs too.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace gzipfile {

// The lines of a file, one at a time, without their line feeds (a last line
// without one too): a gzip file is inflated on the way, any other is read as
// it is. Holds a fixed buffer and the line being read.
class Reader {
public:
    // Takes `file`, closed with the reader; `name` goes into messages.
    Reader(std::FILE* file, std::string name);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // False at the end and on a failure; error() then tells them apart.
    bool next(std::string* line);
    const std::string& error() const { return failure; }

private:
    struct State;
    std::unique_ptr<State> state;
    std::string failure;
    bool refill();
};

// Calls `onLine` for each line of `path`, without its line feed; a gzip file
// is inflated on the way, any other is read as it is. Only the line being
// read and a fixed buffer are held in memory.
[[nodiscard]] bool readLines(const std::string& path, const std::function<void(std::string_view)>& onLine,
                             std::string* err);

// A gzip file being written; nothing is complete before close().
class Writer {
public:
    Writer();
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    [[nodiscard]] bool open(const std::string& path, platform::Access access, std::string* err);
    bool isOpen() const { return file != nullptr; }
    // False once a write failed; close() then says why.
    bool write(std::string_view bytes);
    [[nodiscard]] bool close(std::string* err);

private:
    struct State;
    std::unique_ptr<State> state;
    std::FILE* file = nullptr;
    std::string failure;
    bool deflateAll(int flush);
};

}  // namespace gzipfile
