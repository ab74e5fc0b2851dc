// The diff export on two real files cut from the input (at the first NUL,
// options after a second), and the line diff underneath: its edit script
// turns the left lines into the right ones, and equal texts give no diff.
#include "fs_tree.h"

#include "diff.h"
#include "orvik_fs_native.h"

#include <orvik/common/json.h>
#include <orvik/common/utf.h>

#include <string>

using namespace orvik::fs;

namespace {

// check_script walks the blocks in order with cursors l and r into left and right; every unchanged
// stretch between blocks must be as long on both sides and hold equal lines, so replacing each
// block's left range with its right range turns left into right. Example: left {a,b,c}, right
// {a,x,c} with one block [1,2)/[1,2): the loop steps l,r from 0 to 1 over "a", both jump to 2, and
// the tail compares "c".
void check_script(const std::vector<std::string_view>& left, const std::vector<std::string_view>& right) {
    const std::vector<DiffBlock> blocks = diff_lines(left, right);
    std::size_t l = 0, r = 0;
    for (const DiffBlock& b : blocks) {
        // Blocks come in order and never start before the end of the previous one.
        FUZZ_CHECK(b.left_begin >= l && b.right_begin >= r);
        FUZZ_CHECK(b.left_begin <= b.left_end && b.right_begin <= b.right_end);
        FUZZ_CHECK(b.left_end <= left.size() && b.right_end <= right.size());
        // Equal gaps keep the two cursors aligned, so the lines compared pairwise really face each
        // other.
        FUZZ_CHECK(b.left_begin - l == b.right_begin - r);
        for (; l < b.left_begin; ++l, ++r) FUZZ_CHECK(left[l] == right[r]);
        // An empty block, changing nothing on either side, is refused.
        FUZZ_CHECK(b.left_end > b.left_begin || b.right_end > b.right_begin);
        l = b.left_end;
        r = b.right_end;
    }
    FUZZ_CHECK(left.size() - l == right.size() - r);
    for (; l < left.size(); ++l, ++r) FUZZ_CHECK(left[l] == right[r]);
    // Identical line lists must give no blocks at all.
    if (left == right) FUZZ_CHECK(blocks.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // At most three parts: left text, right text, options; the third part may still hold NUL
    // bytes, and a missing right side is the empty text.
    const std::vector<std::string_view> parts = orvik::fuzz::split_nul(orvik::fuzz::as_text(data, size), 3);
    const std::string_view left = parts[0];
    const std::string_view right = parts.size() > 1 ? parts[1] : std::string_view();

    const std::vector<std::string_view> left_lines = split_lines(left);
    const std::vector<std::string_view> right_lines = split_lines(right);
    std::string joined;
    for (std::string_view line : left_lines) joined.append(line);
    // The pieces from split_lines must join back to the whole input, so no byte is dropped or
    // added by the split.
    FUZZ_CHECK(joined == left);
    check_script(left_lines, right_lines);
    FUZZ_CHECK(render_unified_diff(left, left, 3, "a", "b").empty());

    // The paths are built once per process; the two files are rewritten on every run.
    static const std::string dir = orvik::fuzz::fs_tree() + "/docs";
    static const std::string left_path = dir + "/left.txt";
    static const std::string right_path = dir + "/right.txt";
    orvik::fuzz::write_file(left_path, left);
    orvik::fuzz::write_file(right_path, right);
    // Without a third part a null pointer is passed, so the absent-options path is run too.
    const std::string options(parts.size() > 2 ? parts[2] : std::string_view());
    char* out = nullptr;
    const std::int32_t rc = orvik_fs_diff(left_path.c_str(), right_path.c_str(),
                                          parts.size() > 2 ? options.c_str() : nullptr, &out);
    FUZZ_CHECK(rc == 0 || rc == -1);
    if (rc == 0) {
        // Success implies both texts were valid UTF-8, and the output is a JSON object, released
        // with orvik_fs_free.
        FUZZ_CHECK(orvik::utf::is_valid_utf8(left) && orvik::utf::is_valid_utf8(right));
        const auto v = orvik::json::parse(out);
        FUZZ_CHECK(v && v->is_object());
        orvik_fs_free(out);
    }
    // Conversely, with no options part and valid UTF-8 on both sides, the export must succeed.
    if (parts.size() <= 2 && orvik::utf::is_valid_utf8(left) && orvik::utf::is_valid_utf8(right) &&
        left.find('\0') == std::string_view::npos)
        FUZZ_CHECK(rc == 0);
    return 0;
}
