// Content-defined chunking and the chunk object store.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chunk_store.h"
#include "fastcdc.h"
#include "orvik_test_wait.h"
#include "updater_test_util.h"

namespace orvik::updater {
namespace {

using testing::TempDir;

// Views the string's bytes as an unsigned span without copying them.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The cut loop written out byte by byte from its description, to check the
// two-bytes-per-step implementation against.
std::vector<std::size_t> reference_split(std::span<const std::uint8_t> b) {
    std::vector<std::size_t> out;
    if (b.empty()) return out;
    // Inputs up to SINGLE_CHUNK_LIMIT are one chunk.
    if (b.size() <= SINGLE_CHUNK_LIMIT) return {b.size()};
    const auto& gear = GEAR;
    std::size_t off = 0;
    while (off < b.size()) {
        const std::size_t len = b.size() - off;
        std::size_t n = len;
        // A remainder no longer than CDC_MIN_SIZE becomes the last chunk as it is.
        if (len > CDC_MIN_SIZE) {
            const std::size_t end = std::min(len, MAX_CHUNK_BYTES);
            const std::size_t normal = std::min(len, CDC_AVG_SIZE);
            std::uint64_t h = 0;
            // With no cut found, the chunk is min(len, MAX_CHUNK_BYTES) long.
            n = end;
            // i counts byte pairs from CDC_MIN_SIZE / 2. After each pair, h equals two steps of h
            // = (h << 1) + gear[byte], and the check at the even byte sees that value shifted by
            // one, hence the _LS masks. Pairs below normal / 2 use the S masks, later pairs the L
            // masks. A match at the even byte gives a chunk of length a, one at the odd byte a +
            // 1.
            for (std::size_t i = CDC_MIN_SIZE / 2; i < end / 2; ++i) {
                const bool strict = i < normal / 2;
                const std::size_t a = 2 * i;
                h = (h << 2) + (gear[b[off + a]] << 1);
                if ((h & (strict ? MASK_S_LS : MASK_L_LS)) == 0) {
                    n = a;
                    break;
                }
                h = h + gear[b[off + a + 1]];
                if ((h & (strict ? MASK_S : MASK_L)) == 0) {
                    n = a + 1;
                    break;
                }
            }
        }
        out.push_back(n);
        off += n;
    }
    return out;
}

TEST(FastCdc, GearTablesFollowTheirDerivation) {
    const auto& g = GEAR;
    const auto& gl = GEAR_LS;
    EXPECT_EQ(g[0], 0x3B5D3C7D207E37DCULL);
    EXPECT_EQ(g[1], 0x784D68BA91123086ULL);
    EXPECT_EQ(g[2], 0xCD52880F882E7298ULL);
    EXPECT_EQ(gl[0], 0x76BA78FA40FC6FB8ULL);
    EXPECT_EQ(gl[1], 0xF09AD1752224610CULL);
    // Every GEAR_LS entry must be the GEAR entry shifted left by one.
    for (int b = 0; b < 256; ++b) EXPECT_EQ(gl[b], g[b] << 1);
}

TEST(FastCdc, SizeRulesAtTheLimits) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> want;
    };
    const std::size_t M4 = MAX_CHUNK_BYTES;
    // Zero bytes never meet a cut condition, so only the limits cut them.
    const std::vector<Case> cases = {
        {0, {}},
        {1, {1}},
        {SINGLE_CHUNK_LIMIT, {SINGLE_CHUNK_LIMIT}},
        {SINGLE_CHUNK_LIMIT + 1, {SINGLE_CHUNK_LIMIT + 1}},
        {M4 + CDC_MIN_SIZE, {M4, CDC_MIN_SIZE}},
        {M4 + CDC_MIN_SIZE + 1, {M4, CDC_MIN_SIZE + 1}},
        {3 * M4 + 5, {M4, M4, M4, 5}},
    };
    for (const Case& c : cases) {
        const std::string zeros(c.size, '\0');
        EXPECT_EQ(split_chunks(as_bytes(zeros)), c.want) << c.size;
    }
}

TEST(FastCdc, RandomContentMatchesTheReferenceLoop) {
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        // Besides matching the reference, the lengths must add up to the input size, none may
        // exceed the maximum, and every chunk but the last must reach the minimum.
        const std::string data = testing::random_bytes(24 * 1024 * 1024 + 12345 * seed, seed);
        const auto got = split_chunks(as_bytes(data));
        EXPECT_EQ(got, reference_split(as_bytes(data))) << seed;
        std::size_t sum = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            sum += got[i];
            EXPECT_LE(got[i], MAX_CHUNK_BYTES);
            if (i + 1 < got.size()) { EXPECT_GE(got[i], CDC_MIN_SIZE); }
        }
        EXPECT_EQ(sum, data.size());
        EXPECT_GT(got.size(), 4u);  // content really cut, not only by the maximum
    }
}

TEST(FastCdc, BoundariesFollowContentNotOffset) {
    // An insertion at the front shifts the data; after resynchronising the
    // later chunks come out identical.
    const std::string data = testing::random_bytes(40 * 1024 * 1024, 7);
    const std::string shifted = std::string(1000, 'x') + data;
    auto lens = [](const std::string& d) {
        std::vector<std::string> chunks;
        std::size_t off = 0;
        for (std::size_t n : split_chunks(as_bytes(d))) {
            chunks.push_back(d.substr(off, n));
            off += n;
        }
        return chunks;
    };
    const auto a = lens(data);
    const auto b = lens(shifted);
    std::size_t common = 0;
    // Counts the original chunks that occur anywhere in the shifted split; at most two, near the
    // front before resynchronisation, may be missing.
    for (const auto& c : a) common += std::count(b.begin(), b.end(), c) > 0;
    EXPECT_GE(common + 2, a.size());
}

// Each test gets a fresh TempDir with a chunks folder; an object's path follows from the SHA-256
// hex of its bytes.
class ChunkStore : public ::testing::Test {
protected:
    TempDir tmp;
    std::string dir() const { return tmp.str("chunks"); }
    void SetUp() override { std::filesystem::create_directories(tmp.path() / "chunks"); }
    std::string object_for(const std::string& bytes) const {
        return chunk_object_path(dir(), sha256_hex(bytes));
    }
};

TEST_F(ChunkStore, StoresOnceAndReusesAMatchingObject) {
    const std::string bytes = testing::random_bytes(300000, 11);
    auto first = store_chunk(dir(), as_bytes(bytes));
    ASSERT_TRUE(first.ok()) << first.error().text;
    EXPECT_EQ(first->sha256, sha256_hex(bytes));
    EXPECT_EQ(first->size, bytes.size());
    const std::string object = object_for(bytes);
    struct stat before {};
    ASSERT_EQ(::stat(object.c_str(), &before), 0);

    // Storing again finds the matching object and returns the same reference, and leaves the file
    // alone: the inode and the mtime nanoseconds stay the same.
    auto second = store_chunk(dir(), as_bytes(bytes));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, *first);
    struct stat after {};
    ASSERT_EQ(::stat(object.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // Nothing but the object is left in the directory.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir())) names.push_back(e.path().filename());
    // Only "<sha>.zst" remains, so the temporary file was removed or renamed.
    EXPECT_EQ(names, std::vector<std::string>{sha256_hex(bytes) + ".zst"});
}

TEST_F(ChunkStore, ObjectsAreSingleLevel19FramesWithTheContentSizeRule) {
    for (std::size_t n :
         {std::size_t{1}, CONTENT_SIZE_PROBE_BYTES - 1, CONTENT_SIZE_PROBE_BYTES, MAX_CHUNK_BYTES}) {
        const std::string bytes = testing::random_bytes(n, n);
        ASSERT_TRUE(store_chunk(dir(), as_bytes(bytes)).ok());
        const std::string object = testing::read_file(object_for(bytes));
        const unsigned long long size = ZSTD_getFrameContentSize(object.data(), object.size());
        // Below CONTENT_SIZE_PROBE_BYTES the frame header records the size, and the object must
        // match ZSTD_compress at level 19 byte for byte. From that size up, the size is unknown.
        // Every object is one frame with no checksum and no dictionary, and it decodes back to the
        // input given its expected size.
        if (n < CONTENT_SIZE_PROBE_BYTES) {
            EXPECT_EQ(size, n);
            // With the size declared, the frame is exactly the one-shot level 19 frame.
            std::string one_shot(ZSTD_compressBound(n), '\0');
            one_shot.resize(ZSTD_compress(one_shot.data(), one_shot.size(), bytes.data(), n, 19));
            EXPECT_EQ(object, one_shot);
        } else {
            EXPECT_EQ(size, ZSTD_CONTENTSIZE_UNKNOWN) << n;
        }
        EXPECT_EQ(ZSTD_findFrameCompressedSize(object.data(), object.size()), object.size()) << "one frame";
        ZSTD_frameHeader header{};
        ASSERT_EQ(ZSTD_getFrameHeader(&header, object.data(), object.size()), 0u);
        EXPECT_EQ(header.checksumFlag, 0u);
        EXPECT_EQ(header.dictID, 0u);
        std::string decoded;
        ASSERT_EQ(decode_chunk_object(object, n, decoded), DecodeOutcome::Complete);
        EXPECT_EQ(decoded, bytes);
    }
}

TEST_F(ChunkStore, ExistingObjectsThatDoNotMatchAreReportedAndKept) {
    const std::string bytes = "the chunk itself";
    const std::string other = "some other bytes";
    std::string other_frame;
    ASSERT_TRUE(compress_chunk(as_bytes(other), other_frame));
    std::string own_frame;
    ASSERT_TRUE(compress_chunk(as_bytes(bytes), own_frame));
    const char skippable[] = {'\x50', '\x2a', '\x4d', '\x18', 3, 0, 0, 0, 'a', 'b', 'c'};
    const std::string skip(skippable, sizeof skippable);

    struct Case {
        const char* name;
        std::string content;
        std::optional<ErrorCode> want;  // nullopt: accepted
    };
    // An object already present under the chunk's name is checked, never replaced. Another chunk's
    // frame and two copies of its own frame fail with a mismatch. A cut-off frame, trailing
    // garbage and an empty file fail as corrupt. A leading skippable frame is accepted.
    const std::vector<Case> cases = {
        {"other bytes", other_frame, code::CHUNK_CONTENT_ADDRESS_MISMATCH},
        {"cut inside the frame", own_frame.substr(0, own_frame.size() - 3), code::CHUNK_CORRUPT},
        {"frame then garbage", own_frame + "garbage!", code::CHUNK_CORRUPT},
        {"empty object", "", code::CHUNK_CORRUPT},
        {"two frames making the chunk longer", own_frame + own_frame, code::CHUNK_CONTENT_ADDRESS_MISMATCH},
        {"skippable frame before the frame", skip + own_frame, std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case rewrites the object before storing.
        testing::write_file(object_for(bytes), c.content);
        auto r = store_chunk(dir(), as_bytes(bytes));
        if (c.want) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), *c.want) << c.name;
        } else {
            EXPECT_TRUE(r.ok()) << c.name;
        }
        EXPECT_EQ(testing::read_file(object_for(bytes)), c.content) << c.name << ": object untouched";
    }
}

TEST_F(ChunkStore, PathAndWriteFailures) {
    const std::string bytes = "payload";
    // A directory at the object's own path yields CHUNK_PATH_INVALID.
    std::filesystem::create_directories(object_for(bytes));
    auto r = store_chunk(dir(), as_bytes(bytes));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), code::CHUNK_PATH_INVALID);

    // A directory in the way of the temporary object makes the write fail.
    const std::string bytes2 = "payload two";
    // The temporary object is ".<sha>.<pid>.tmp" in the chunk folder; a directory there makes the
    // write fail.
    const std::string temp = dir() + "/." + sha256_hex(bytes2) + "." + std::to_string(::getpid()) + ".tmp";
    std::filesystem::create_directories(temp);
    r = store_chunk(dir(), as_bytes(bytes2));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), code::CHUNK_WRITE_FAILED);

    // A chunk directory that does not exist cannot take the temporary object.
    r = store_chunk(tmp.str("missing"), as_bytes(bytes2));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), code::CHUNK_WRITE_FAILED);
}

TEST_F(ChunkStore, ARenameThatLosesToAnotherWriterCountsAsStored) {
    // Another writer's entry appears under the object name while this one
    // compresses (level 19 over 4 MiB of random bytes takes far more CPU time
    // than the digest and the look-up before it); the rename onto it then
    // fails and the chunk counts as stored.
    for (std::uint64_t attempt = 0; attempt < 3; ++attempt) {
        const std::string bytes = testing::random_bytes(MAX_CHUNK_BYTES, 100 + attempt);
        const std::string object = object_for(bytes);
        std::optional<Result<ChunkRef>> result;
        std::thread writer([&] { result.emplace(store_chunk(dir(), as_bytes(bytes))); });
        // Wait for the writer's own CPU time, not the clock: on a loaded
        // machine it may not have run at all yet.
        clockid_t cpu;
        ASSERT_EQ(::pthread_getcpuclockid(writer.native_handle(), &cpu), 0);
        orvik::test_support::wait_until(
            [&] {
                timespec t{};
                // Waits until the writer has used 100 ms of CPU, by which point it should be
                // compressing, past the digest and the look-up.
                return ::clock_gettime(cpu, &t) == 0 && (t.tv_sec > 0 || t.tv_nsec >= 100'000'000);
            },
            std::chrono::seconds(30), std::chrono::milliseconds(2));
        testing::write_file(std::filesystem::path(object) / "other-writer", "x");
        writer.join();
        // If the directory appeared before the look-up, the store reports a bad path; the loop
        // then retries with new bytes, up to three times.
        if (!result->ok() && result->error() == code::CHUNK_PATH_INVALID) continue;  // came too late: retry
        ASSERT_TRUE(result->ok()) << result->error().text;
        EXPECT_EQ((*result)->sha256, sha256_hex(bytes));
        const std::string temp = dir() + "/." + sha256_hex(bytes) + "." + std::to_string(::getpid()) + ".tmp";
        EXPECT_FALSE(std::filesystem::exists(temp)) << "own temporary removed";
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(object) / "other-writer"));
        return;
    }
    FAIL() << "the other writer never came in time";
}

TEST_F(ChunkStore, ObjectsDecodeWithTheZstdProgram) {
    const std::string bytes = testing::random_bytes(200000, 5) + std::string(100000, 'a');
    ASSERT_TRUE(store_chunk(dir(), as_bytes(bytes)).ok());
    const std::string out = tmp.str("decoded");
    // The standalone zstd program must decode the object; std::system returns 0 when it succeeds.
    const std::string cmd = "zstd -q -d -o '" + out + "' '" + object_for(bytes) + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(testing::read_file(out), bytes);
}

}  // namespace
}  // namespace orvik::updater
