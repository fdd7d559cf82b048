/*
 * Reads text files line by line whether they are gzip-compressed or plain, and writes gzip files.
 * A Reader decides the form from the first chunk it reads. It then either copies raw chunks or
 * inflates them into a fixed output buffer, which next() scans for line feeds. Failures are kept
 * in `failure`, so a false next() is told apart from the end by error(). A Writer deflates each
 * write straight into the file, and only close() adds the gzip trailer; readLines wraps a Reader
 * for a whole path.
 */
#include "util/gzipfile.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace gzipfile {

namespace {

// 64 KiB: the size of every input and output buffer of both the reader and the writer.
constexpr size_t kChunk = 1 << 16;
// Fast, and still far below a fifth of the plain size for rsync's lines.
constexpr int kLevel = 3;

// The two bytes every gzip member begins with; an empty or one-byte file is read as plain.
bool isGzip(const unsigned char* b, size_t n) { return n >= 2 && b[0] == 0x1f && b[1] == 0x8b; }

// With errno at 0 the message falls back to the text of EIO, so it never reads as a success.
std::string lastError() { return std::strerror(errno != 0 ? errno : EIO); }

}  // namespace

// `in` holds raw file bytes and `out` the bytes next() hands out: a copy for a plain file,
// inflated data for gzip. outPos..outLen is the part not yet returned, and z.next_in/avail_in
// record the last read even for plain files.
struct Reader::State {
    std::FILE* file = nullptr;
    std::string name;
    std::unique_ptr<unsigned char[]> in = std::make_unique<unsigned char[]>(kChunk);
    std::unique_ptr<char[]> out = std::make_unique<char[]>(kChunk);
    size_t outPos = 0, outLen = 0;
    bool started = false, gzip = false, ended = false, streamEnd = false;
    z_stream z{};

    // A zero-byte read is the end unless ferror is set; only then is a failure recorded.
    size_t readIn(std::string* failure) {
        const size_t n = std::fread(in.get(), 1, kChunk, file);
        if (n == 0 && std::ferror(file)) *failure = "cannot read " + name + ": " + lastError();
        z.next_in = in.get();
        z.avail_in = static_cast<uInt>(n);
        return n;
    }
};

Reader::Reader(std::FILE* file, std::string name) : state(std::make_unique<State>()) {
    state->file = file;
    state->name = std::move(name);
}

Reader::~Reader() {
    // gzip is true only after inflateInit2 succeeded, so inflateEnd never meets a stream that was
    // not started.
    if (state->gzip) inflateEnd(&state->z);
    if (state->file) std::fclose(state->file);
}

// More bytes in `out`; false at the end or on a failure.
bool Reader::refill() {
    State& s = *state;
    // Cleared first, so a false return leaves nothing pending for next().
    s.outPos = s.outLen = 0;
    if (s.ended || !failure.empty()) return false;
    if (!s.started) {
        s.started = true;
        s.readIn(&failure);
        // The form is judged once, on the first chunk only.
        s.gzip = isGzip(s.in.get(), s.z.avail_in);
        // Window bits 15 + 16 make zlib expect a gzip header and trailer, not a raw zlib stream.
        if (s.gzip && inflateInit2(&s.z, 15 + 16) != Z_OK) {
            s.gzip = false;
            return failure = "cannot start inflating " + s.name, false;
        }
    } else if (!s.gzip) {
        s.readIn(&failure);
    }
    if (!s.gzip) {
        // A plain chunk goes out unchanged; a read of zero bytes marks the end.
        s.outLen = s.z.avail_in;
        std::memcpy(s.out.get(), s.in.get(), s.outLen);
        s.ended = s.outLen == 0;
        return s.outLen > 0;
    }
    while (s.outLen == 0) {
        // No input left and none to read: unless the last inflate reached a stream end, the file
        // is truncated.
        if (s.z.avail_in == 0 && s.readIn(&failure) == 0) {
            s.ended = true;
            // A file cut short is no index: its last lines are missing.
            if (failure.empty() && !s.streamEnd) failure = s.name + " ends in the middle";
            return false;
        }
        // Members written one after another (gzip allows it) read as one.
        if (s.streamEnd) {
            // Input after a finished member is taken as the next member, so the stream is reset
            // rather than ended.
            if (inflateReset(&s.z) != Z_OK) return failure = "cannot inflate " + s.name, false;
            s.streamEnd = false;
        }
        s.z.next_out = reinterpret_cast<Bytef*>(s.out.get());
        s.z.avail_out = kChunk;
        const int rc = inflate(&s.z, Z_NO_FLUSH);
        // Z_BUF_ERROR only means no progress with the input at hand; the loop reads more rather
        // than failing.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            return failure = s.name + " is damaged: " + (s.z.msg ? s.z.msg : "cannot inflate"), false;
        s.streamEnd = rc == Z_STREAM_END;
        // The loop repeats while inflate yields nothing, for example when a chunk held only header
        // bytes.
        s.outLen = kChunk - s.z.avail_out;
    }
    return true;
}

// A line spanning chunks is appended piece by piece. For "ab\ncd" with no final line feed, the
// first call gives "ab", the second "cd" and the third false. Any '\r' of a CRLF line stays in the
// line. A failure in mid-line discards the partial line and returns false.
bool Reader::next(std::string* line) {
    State& s = *state;
    line->clear();
    bool any = false;
    for (;;) {
        if (s.outPos == s.outLen && !refill()) return any && failure.empty();
        const char* from = s.out.get() + s.outPos;
        const void* nl = std::memchr(from, '\n', s.outLen - s.outPos);
        if (nl) {
            const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - from);
            line->append(from, n);
            // The +1 steps over the line feed itself.
            s.outPos += n + 1;
            return true;
        }
        line->append(from, s.outLen - s.outPos);
        s.outPos = s.outLen;
        any = true;
    }
}

bool readLines(const std::string& path, const std::function<void(std::string_view)>& onLine, std::string* err) {
    std::FILE* f = nullptr;
    if (!platform::openRead(path, &f, err)) return false;
    Reader r(f, path);
    // Lines read before a failure still reach onLine before false is returned.
    for (std::string line; r.next(&line);) onLine(line);
    if (!r.error().empty()) {
        if (err) *err = r.error();
        return false;
    }
    return true;
}

struct Writer::State {
    z_stream z{};
    std::unique_ptr<unsigned char[]> out = std::make_unique<unsigned char[]>(kChunk);
    bool started = false;
};

Writer::Writer() : state(std::make_unique<State>()) {}

Writer::~Writer() {
    if (state->started) deflateEnd(&state->z);
    if (file) std::fclose(file);
}

bool Writer::open(const std::string& path, platform::Access access, std::string* err) {
    if (!platform::openWrite(path, access, &file, err)) return false;
    // Level 3, a gzip wrapper (15 + 16), memory level 8; on failure the file is closed and the
    // writer stays unopened.
    if (deflateInit2(&state->z, kLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        std::fclose(file);
        file = nullptr;
        if (err) *err = "cannot start deflating";
        return false;
    }
    state->started = true;
    return true;
}

// Repeats while deflate fills the whole output buffer, since more output may be pending, and with
// Z_FINISH until the stream end is written. A short fwrite records errno's text as the failure.
bool Writer::deflateAll(int flush) {
    z_stream& z = state->z;
    int rc = Z_OK;
    do {
        z.next_out = state->out.get();
        z.avail_out = kChunk;
        rc = deflate(&z, flush);
        if (rc == Z_STREAM_ERROR) return failure = "cannot deflate", false;
        const size_t have = kChunk - z.avail_out;
        if (have > 0 && std::fwrite(state->out.get(), 1, have, file) != have) return failure = lastError(), false;
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return true;
}

bool Writer::write(std::string_view bytes) {
    if (!file || !failure.empty()) return false;
    // zlib's next_in is not const; deflate only reads the input.
    state->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    state->z.avail_in = static_cast<uInt>(bytes.size());
    return deflateAll(Z_NO_FLUSH);
}

bool Writer::close(std::string* err) {
    if (!file) {
        if (err) *err = failure.empty() ? "not open" : failure;
        return false;
    }
    if (failure.empty()) {
        state->z.next_in = nullptr;
        state->z.avail_in = 0;
        (void)deflateAll(Z_FINISH);
    }
    // Reached after a failure too, so the stream and file are always released; started is cleared
    // so the destructor does not end the stream again.
    deflateEnd(&state->z);
    state->started = false;
    // The first failure wins: a close error is recorded only when nothing failed before it.
    if (std::fclose(file) != 0 && failure.empty()) failure = lastError();
    file = nullptr;
    if (!failure.empty() && err) *err = failure;
    return failure.empty();
}

}  // namespace gzipfile
