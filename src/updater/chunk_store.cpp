#include "chunk_store.h"

#include <zstd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "fastcdc.h"
#include "orvik/platform/file_ops.h"
#include "orvik/platform/fs.h"
#include "orvik/platform/unique_fd.h"

namespace orvik::updater {
namespace {

namespace fio = platform::fileio;

struct CctxDeleter {
    void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
};
struct DctxDeleter {
    void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};

// Level 19 tables are large. One context per thread and kind of frame is
// reused, so that the big tables of undeclared-size frames are neither
// reallocated nor cleaned again after each small declared-size frame.
ZSTD_CCtx* thread_cctx(bool declared) {
    thread_local std::unique_ptr<ZSTD_CCtx, CctxDeleter> small(ZSTD_createCCtx());
    thread_local std::unique_ptr<ZSTD_CCtx, CctxDeleter> large(ZSTD_createCCtx());
    return declared ? small.get() : large.get();
}

ZSTD_DCtx* thread_dctx() {
    thread_local std::unique_ptr<ZSTD_DCtx, DctxDeleter> ctx(ZSTD_createDCtx());
    return ctx.get();
}

bool zok(std::size_t r) { return ZSTD_isError(r) == 0; }

// At most one byte past the object limit is read, which tells an object above
// it from one of exactly the limit; nullopt when it cannot be read or is too long.
// Without waiting: a named pipe under the name cannot stall the command.
std::optional<std::string> read_object(int dir_fd, const std::string& name) {
    auto data = fio::read_file_at(dir_fd, name, MAX_CHUNK_OBJECT_BYTES, /*follow_link=*/true);
    if (!data) return std::nullopt;
    return std::move(*data);
}

}  // namespace

std::string chunk_object_path(const std::string& chunk_dir, std::string_view digest) {
    std::string name(digest);
    name.append(CHUNK_OBJECT_SUFFIX);
    return platform::join_path(chunk_dir, name);
}

bool compress_chunk(std::span<const std::uint8_t> bytes, std::string& out) {
    const bool declare = bytes.size() < CONTENT_SIZE_PROBE_BYTES;
    ZSTD_CCtx* c = thread_cctx(declare);
    if (c == nullptr) return false;
    if (!zok(ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters))) return false;
    if (!zok(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, CHUNK_ZSTD_LEVEL))) return false;
    if (!zok(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0))) return false;
    if (!zok(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1))) return false;
    if (declare && !zok(ZSTD_CCtx_setPledgedSrcSize(c, bytes.size()))) return false;

    out.resize(ZSTD_compressBound(bytes.size()));
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    ZSTD_inBuffer ib{bytes.data(), bytes.size(), 0};
    if (!declare) {
        // Feeding the input before ending keeps the length undeclared: a first
        // call that ends the frame would record the size in the header.
        while (ib.pos < ib.size) {
            const std::size_t r = ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_continue);
            if (!zok(r)) return false;
            if (ob.pos == ob.size) return false;
        }
    }
    while (true) {
        const std::size_t r = ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end);
        if (!zok(r)) return false;
        if (r == 0) break;
        if (ob.pos == ob.size) return false;
    }
    out.resize(ob.pos);
    return true;
}

DecodeOutcome decode_chunk_object(std::string_view object, std::size_t max_bytes, std::string& out) {
    out.clear();
    ZSTD_DCtx* d = thread_dctx();
    if (d == nullptr || !zok(ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters)))
        return DecodeOutcome::Corrupt;
    // A stream holds at least one frame.
    if (object.empty()) return DecodeOutcome::Corrupt;
    // One byte of room beyond the limit tells a longer stream from an exact one.
    out.resize(max_bytes + 1);
    ZSTD_inBuffer ib{object.data(), object.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    std::size_t last = 0;
    while (true) {
        last = ZSTD_decompressStream(d, &ob, &ib);
        if (!zok(last)) {
            out.clear();
            return DecodeOutcome::Corrupt;
        }
        if (ob.pos > max_bytes) {
            out.resize(ob.pos);
            return DecodeOutcome::TooLong;
        }
        if (ib.pos == ib.size && ob.pos < ob.size) {
            // All input consumed and the decoder had room: it is done or starved.
            break;
        }
    }
    out.resize(ob.pos);
    // A non-zero hint at the end of the input means a frame was cut off.
    return last == 0 ? DecodeOutcome::Complete : DecodeOutcome::Corrupt;
}

Result<ChunkRef> store_chunk(const std::string& chunk_dir, std::span<const std::uint8_t> bytes,
                             const ChunkStoreOptions& options) {
    const platform::UniqueFd dir(::open(chunk_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // No folder to hold the object: the temporary cannot be written there.
    if (!dir) return code::CHUNK_WRITE_FAILED;
    return store_chunk_at(dir.get(), bytes, options);
}

Result<ChunkRef> store_chunk_at(int dir_fd, std::span<const std::uint8_t> bytes,
                                const ChunkStoreOptions& options) {
    const std::string digest = sha256_hex(bytes);
    std::string object = digest;
    object.append(CHUNK_OBJECT_SUFFIX);

    struct stat st;
    if (::fstatat(dir_fd, object.c_str(), &st, 0) == 0) {
        if (!S_ISREG(st.st_mode)) return code::CHUNK_PATH_INVALID;
        auto failed = [&](ErrorCode c) -> Result<ChunkRef> {
            if (options.remove_failed_objects) (void)fio::unlink_at(dir_fd, object);
            return c;
        };
        std::optional<std::string> stored = read_object(dir_fd, object);
        if (!stored) return failed(code::CHUNK_READ_FAILED);
        std::string decoded;
        switch (decode_chunk_object(*stored, bytes.size(), decoded)) {
            case DecodeOutcome::Corrupt: return failed(code::CHUNK_CORRUPT);
            case DecodeOutcome::TooLong: return failed(code::CHUNK_CONTENT_ADDRESS_MISMATCH);
            case DecodeOutcome::Complete: break;
        }
        if (decoded.size() != bytes.size() ||
            (!bytes.empty() && std::memcmp(decoded.data(), bytes.data(), bytes.size()) != 0)) {
            return failed(code::CHUNK_CONTENT_ADDRESS_MISMATCH);
        }
        return ChunkRef{digest, bytes.size()};
    }

    std::string compressed;
    if (!compress_chunk(bytes, compressed)) return code::CHUNK_COMPRESS_FAILED;

    const std::string temp = object_temporary_name(digest);
    // The temporary is this process's own name: whatever holds it is replaced,
    // never written through. A write that fails leaves nothing half-written.
    if (!fio::write_new_file_at(dir_fd, temp, compressed)) {
        (void)fio::unlink_at(dir_fd, temp);
        return code::CHUNK_WRITE_FAILED;
    }
    if (!fio::rename_durably_at(dir_fd, temp, object)) {
        if (::fstatat(dir_fd, object.c_str(), &st, 0) == 0) {
            // Another writer committed the same name first.
            (void)fio::unlink_at(dir_fd, temp);
            return ChunkRef{digest, bytes.size()};
        }
        return code::CHUNK_COMMIT_FAILED;
    }
    return ChunkRef{digest, bytes.size()};
}

std::string object_temporary_name(std::string_view digest) {
    std::string name = ".";
    name += digest;
    name += '.';
    name += std::to_string(fio::current_process_id());
    name += ".tmp";
    return name;
}

}  // namespace orvik::updater
