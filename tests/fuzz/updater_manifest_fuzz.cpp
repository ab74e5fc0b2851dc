// The release manifest: what reads writes back in the signed layout, reads
// again as the same manifest, and the policy and tree hash take it as read.
#include "fuzz_check.h"

#include "manifest.h"

using namespace orvik::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<Manifest> m = read_manifest(orvik::fuzz::as_text(data, size));
    if (!m) return 0;
    const Status policy = validate_manifest_policy(*m);
    const std::string tree = compute_tree_hash(m->files);
    FUZZ_CHECK(tree.size() == 64);
    if (policy) {
        FUZZ_CHECK(m->schema == MANIFEST_SCHEMA);
        for (const FileEntry& f : m->files) FUZZ_CHECK(validate_manifest_path(f.path).ok());
    }
    const Result<std::string> bytes = write_manifest_json(*m);
    FUZZ_CHECK(bytes.ok());
    const std::optional<Manifest> again = read_manifest(*bytes);
    FUZZ_CHECK(again && *again == *m);
    const Result<std::string> twice = write_manifest_json(*again);
    FUZZ_CHECK(twice.ok() && *twice == *bytes);
    FUZZ_CHECK(validate_manifest_policy(*again).ok() == policy.ok());
    return 0;
}
