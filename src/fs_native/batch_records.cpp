/*
 * Reads the batch request from JSON text and writes batch results as JSON. The request text passes
 * through c_str_arg, which rejects null or non-UTF-8 input, then parse_json_text. Root, files and
 * maxFileBytes are all required, and each file record needs a path and a mode.
 */
#include "batch_records.h"

namespace orvik::fs {

bool read_prepare_file_request(const json::Value& v, PrepareFileRequest& out) {
    return json::read_record(v, {
                                    json::field("path", out.path, json::Need::Required),
                                    json::field("mode", out.mode, json::Need::Required),
                                });
}

std::optional<PrepareBatchRequest> read_prepare_batch_request(const char* text) {
    auto s = c_str_arg(text);
    if (!s) return std::nullopt;
    auto v = parse_json_text(*s);
    if (!v) return std::nullopt;
    PrepareBatchRequest r;
    // Reads the files array. A non-array or more than BATCH_MAX_FILES items fails before any space
    // is reserved, and one bad item fails the whole request.
    auto read_files = [&r](const json::Value& a) {
        if (!a.is_array()) return false;
        if (a.items.size() > BATCH_MAX_FILES) return false;
        r.files.clear();
        r.files.reserve(a.items.size());
        for (const auto& item : a.items) {
            PrepareFileRequest f;
            if (!read_prepare_file_request(item, f)) return false;
            r.files.push_back(std::move(f));
        }
        return true;
    };
    if (!json::read_record(*v, {
                                   json::field("root", r.root, json::Need::Required),
                                   json::field("files", read_files, json::Need::Required),
                                   json::field("maxFileBytes", r.maxFileBytes, json::Need::Required),
                               }))
        return std::nullopt;
    // A zero maxFileBytes is refused even though the field was present.
    if (r.maxFileBytes == 0) return std::nullopt;
    return r;
}

void write_prepared_file(json::Writer& w, const PreparedFile& f) {
    w.begin_object();
    w.key("path").string(f.path);
    w.key("status").string(f.status);
    // The digest is written as null when sha256 is absent.
    w.key("sha256").string_or_null(f.sha256);
    w.key("chunks").begin_array();
    for (const auto& c : f.chunks) w.string(c);
    w.end_array();
    w.end_object();
}

std::string write_prepare_batch_result(const PrepareBatchResult& r) {
    json::Writer w;
    // The result has the shape {"files":[...],"cancelled":bool}, with each file written by
    // write_prepared_file.
    w.begin_object().key("files").begin_array();
    for (const auto& f : r.files) write_prepared_file(w, f);
    w.end_array();
    w.key("cancelled").boolean(r.cancelled);
    w.end_object();
    return w.take();
}

}  // namespace orvik::fs
