/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call over a whole buffer or
 * incrementally through Sha256, which owns an EVP context behind a private Impl. String views are
 * hashed as their raw bytes, and digests can be turned into lowercase hex. Every OpenSSL failure
 * shown here throws std::runtime_error.
 */
#include "orvik/common/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace orvik::digest {

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    // Two characters per byte, high nibble first: 0x3f becomes "3f".
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = HEX[bytes[i] >> 4];
        out[2 * i + 1] = HEX[bytes[i] & 15];
    }
    return out;
}

Sha256Bytes sha256(std::span<const std::uint8_t> data) {
    Sha256Bytes out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("sha256");
    }
    return out;
}

Sha256Bytes sha256(std::string_view data) {
    return sha256(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string sha256_hex(std::span<const std::uint8_t> data) { return to_hex(sha256(data)); }
std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
    // EVP_MD_CTX_free does nothing on null, so an Impl whose context allocation failed is still
    // destroyed without harm.
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    // If this throws, impl_ is destroyed and its destructor frees any context already created.
    if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("sha256");
    }
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> data) {
    // Data can be fed in any number of pieces; the digest covers their concatenation in call
    // order.
    if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) throw std::runtime_error("sha256");
}

void Sha256::update(std::string_view data) {
    update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Sha256Bytes Sha256::finish() {
    Sha256Bytes out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1) throw std::runtime_error("sha256");
    return out;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

}  // namespace orvik::digest
