/*
 * Turns the line searcher's callbacks for one file into SearchMatch records in the shared
 * CallState. Each record is charged an estimated output cost against the call's byte budget.
 * Before-context lines are buffered in pending_ as a sliding window and attached to the next
 * match. After-context lines are appended to the last match while after_left_ counts down. Every
 * stored line passes through line_text, and a false return from on_search_match stops the current
 * file.
 */
#include "sink.h"

#include "orvik/common/utf.h"

namespace orvik::fs {

namespace {

constexpr std::size_t MATCH_LINE_MAX_BYTES = 2048;
constexpr std::size_t CONTEXT_LINE_MAX_BYTES = 512;
constexpr std::uint64_t MATCH_COST_OVERHEAD = 64;
constexpr std::uint64_t CONTEXT_LINE_OVERHEAD = 8;

}  // namespace

// Only a prefix is decoded: the first limit bytes of the decoded text depend
// on no more than limit + 4 bytes of the line.
Truncated line_text(std::string_view raw, std::size_t limit, std::string& storage) {
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
    // A head of limit + 8 bytes is decoded. A longer line is marked cut even when the decoded head
    // happens to fit within limit.
    const bool long_line = raw.size() > limit + 8;
    const std::string_view head = long_line ? raw.substr(0, limit + 8) : raw;
    if (utf::is_valid_utf8(head))
        storage.assign(head);
    else
        storage = utf::decode_lossy(head);
    // Example: a 3000-byte ASCII line with limit 2048 gives a head of 2056 bytes. The cut keeps
    // 2048 bytes, and cut is true.
    auto t = truncate_at_char_boundary(storage, limit);
    if (long_line) t.cut = true;
    return t;
}

bool SearchSink::on_search_match(std::string_view line, std::uint64_t line_number) {
    auto& r = call_.result;
    const auto& lim = call_.limits;
    // The cap is checked before any work is done. The first match beyond it adds no record, sets
    // the reason and stops the file.
    if (r.matches.size() >= lim.maxMatches) {
        r.truncated = true;
        r.reason = REASON_MATCH_CAP;
        return false;
    }
    std::string storage;
    auto t = line_text(line, MATCH_LINE_MAX_BYTES, storage);
    if (t.cut) r.truncated = true;
    // Cost example: a 20-byte path, a 30-byte line and one pending 10-byte context line give 64 +
    // 20 + 30 + 18 = 132.
    const std::uint64_t cost = MATCH_COST_OVERHEAD + path_.size() + t.text.size() + before_context_cost();
    if (call_.output_cost + cost > lim.maxOutputBytes) {
        // When even the call's first match does not fit, a shortened copy is kept so the result is
        // not empty. With a budget of 128 and a 20-byte path, keep = 128 - 64 - 20 = 44 bytes of
        // the line. That copy carries no before-context.
        if (r.matches.empty() && lim.maxOutputBytes > MATCH_COST_OVERHEAD) {
            const std::uint64_t room = lim.maxOutputBytes - MATCH_COST_OVERHEAD;
            const std::size_t keep = room > path_.size() ? static_cast<std::size_t>(room - path_.size()) : 0;
            SearchMatch m;
            m.relativePath = path_;
            m.lineNumber = line_number;
            m.line.assign(truncate_at_char_boundary(t.text, keep).text);
            r.matches.push_back(std::move(m));
            // Marking the budget as spent means no later after-context line can be charged against
            // it.
            call_.output_cost = lim.maxOutputBytes;
        }
        r.truncated = true;
        r.reason = REASON_OUTPUT_CAP;
        pending_.clear();
        return false;
    }
    call_.output_cost += cost;
    SearchMatch m;
    m.relativePath = path_;
    m.lineNumber = line_number;
    m.line.assign(t.text);
    // The buffered lines move into the match. clear() then leaves pending_ empty, whatever state
    // the move left it in.
    m.beforeContext = std::move(pending_);
    pending_.clear();
    r.matches.push_back(std::move(m));
    // Each match opens a new after-context window; a match that falls inside an earlier window
    // restarts it.
    after_left_ = lim.contextLines;
    return true;
}

void SearchSink::on_search_context(std::string_view line, ContextKind kind) {
    const auto& lim = call_.limits;
    std::string storage;
    auto t = line_text(line, CONTEXT_LINE_MAX_BYTES, storage);
    if (kind == ContextKind::Before) {
        if (lim.contextLines == 0) return;
        // Only the last contextLines lines are kept. With a limit of 2, a third line drops the
        // oldest.
        if (pending_.size() >= lim.contextLines) pending_.erase(pending_.begin());
        pending_.emplace_back(t.text);
    } else if (kind == ContextKind::After) {
        auto& r = call_.result;
        // After-context lines that arrive with no window left, or before any match, are dropped.
        if (after_left_ > 0 && !r.matches.empty()) {
            const std::uint64_t cost = t.text.size() + CONTEXT_LINE_OVERHEAD;
            // A line that does not fit the budget is skipped, but it still counts toward the
            // window below.
            if (call_.output_cost + cost <= lim.maxOutputBytes) {
                call_.output_cost += cost;
                r.matches.back().afterContext.emplace_back(t.text);
            }
            --after_left_;
        }
    }
}

std::uint64_t SearchSink::before_context_cost() const {
    std::uint64_t c = 0;
    // Each pending line is charged its text plus an 8-byte overhead, the same amount
    // on_search_context charges for after-context lines.
    for (const auto& s : pending_) c += s.size() + CONTEXT_LINE_OVERHEAD;
    return c;
}

}  // namespace orvik::fs
