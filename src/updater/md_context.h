// A digest context kept per thread and reused by every hash that thread runs.
#pragma once

#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

namespace orvik::updater {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// Each `Owner` gets a context of its own, so one algorithm's hash in progress
// is never reset by another's on the same thread.
template <typename Owner>
EVP_MD_CTX* thread_md_ctx() {
    thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) std::abort();
    return ctx.get();
}

}  // namespace orvik::updater
