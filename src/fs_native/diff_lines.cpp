// The line diff: splitting, interning and Myers' linear-space search.
#include "diff.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvik::fs {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    lines.reserve(text.size() / 32 + 16);
    const char* const p = text.data();
    const std::size_t n = text.size();
    std::size_t start = 0;
    // A break at i: "\n", or "\r" unless a "\n" follows (that one ends it).
    auto at_break = [&](std::size_t i) {
        if (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n') return;
        lines.emplace_back(p + start, i + 1 - start);
        start = i + 1;
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i nl = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, nl), _mm_cmpeq_epi8(v, cr))));
        while (mask != 0) {
            at_break(i + static_cast<std::size_t>(__builtin_ctz(mask)));
            mask &= mask - 1;
        }
    }
#endif
    for (; i < n; ++i)
        if (p[i] == '\n' || p[i] == '\r') at_break(i);
    if (start < n) lines.emplace_back(p + start, n - start);
    return lines;
}

namespace {

// Gives every distinct line a small integer so that comparisons are cheap.
// The table keeps 8 bytes a slot (part of the hash and the id); the texts sit
// in a side list, so a few hundred thousand lines stay cache friendly.
class Interner {
public:
    explicit Interner(std::size_t expected) {
        std::size_t cap = 16;
        while (cap < expected + expected / 4) cap <<= 1;
        slots_.assign(cap, Slot{0, -1});
        mask_ = cap - 1;
        texts_.reserve(expected);
    }
    int id(std::string_view line) {
        const std::size_t h = std::hash<std::string_view>{}(line);
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        std::size_t i = h & mask_;
        while (true) {
            Slot& s = slots_[i];
            if (s.id < 0) {
                s.tag = tag;
                s.id = static_cast<std::int32_t>(texts_.size());
                texts_.push_back(line);
                return s.id;
            }
            if (s.tag == tag && texts_[static_cast<std::size_t>(s.id)] == line) return s.id;
            i = (i + 1) & mask_;
        }
    }
    int count() const { return static_cast<int>(texts_.size()); }

private:
    struct Slot {
        std::uint32_t tag;
        std::int32_t id;
    };
    std::vector<Slot> slots_;
    std::vector<std::string_view> texts_;
    std::size_t mask_ = 0;
};

// Myers' divide-and-conquer search for a shortest edit script, in linear
// space, marking the lines that are not part of the common subsequence. A
// split whose search grows too costly is taken at the furthest point reached
// (see compare), so the script always applies but is not always the shortest.
class Myers {
public:
    Myers(const std::vector<int>& a, const std::vector<int>& b, std::vector<char>& a_changed,
          std::vector<char>& b_changed)
        : a_(a), b_(b), a_changed_(a_changed), b_changed_(b_changed) {
        const std::size_t diags = a.size() + b.size() + 3;
        // Every cell is written before it is read.
        fd_ = std::make_unique_for_overwrite<long[]>(diags);
        bd_ = std::make_unique_for_overwrite<long[]>(diags);
        offset_ = static_cast<long>(b.size()) + 1;
        // About twice the square root of the number of diagonals, and never
        // below COST_FLOOR: only windows with thousands of edits reach it.
        too_expensive_ = 1;
        for (std::size_t d = diags; d != 0; d >>= 2) too_expensive_ <<= 1;
        too_expensive_ = std::max(too_expensive_, COST_FLOOR);
    }

    void run() { compare(0, static_cast<long>(a_.size()), 0, static_cast<long>(b_.size())); }

private:
    long& fd(long k) { return fd_[static_cast<std::size_t>(k + offset_)]; }
    long& bd(long k) { return bd_[static_cast<std::size_t>(k + offset_)]; }

    // Finds the middle snake of a[xoff, xlim) and b[yoff, ylim); both are
    // non-empty and differ at their first and last lines.
    void middle(long xoff, long xlim, long yoff, long ylim, long& xmid, long& ymid) {
        const long dmin = xoff - ylim, dmax = xlim - yoff;
        const long fmid = xoff - yoff, bmid = xlim - ylim;
        long fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
        const bool odd = ((fmid - bmid) & 1) != 0;
        fd(fmid) = xoff;
        bd(bmid) = xlim;
        const int* a = a_.data();
        const int* b = b_.data();
        for (long c = 1;; ++c) {
            if (fmin > dmin)
                fd(--fmin - 1) = -1;
            else
                ++fmin;
            if (fmax < dmax)
                fd(++fmax + 1) = -1;
            else
                --fmax;
            for (long d = fmax; d >= fmin; d -= 2) {
                const long tlo = fd(d - 1), thi = fd(d + 1);
                long x = tlo >= thi ? tlo + 1 : thi;
                long y = x - d;
                while (x < xlim && y < ylim && a[x] == b[y]) {
                    ++x;
                    ++y;
                }
                fd(d) = x;
                if (odd && bmin <= d && d <= bmax && bd(d) <= x) {
                    xmid = x;
                    ymid = y;
                    return;
                }
            }
            if (bmin > dmin)
                bd(--bmin - 1) = LONG_MAX;
            else
                ++bmin;
            if (bmax < dmax)
                bd(++bmax + 1) = LONG_MAX;
            else
                --bmax;
            for (long d = bmax; d >= bmin; d -= 2) {
                const long tlo = bd(d - 1), thi = bd(d + 1);
                long x = tlo < thi ? tlo : thi - 1;
                long y = x - d;
                while (x > xoff && y > yoff && a[x - 1] == b[y - 1]) {
                    --x;
                    --y;
                }
                bd(d) = x;
                if (!odd && fmin <= d && d <= fmax && x <= fd(d)) {
                    xmid = x;
                    ymid = y;
                    return;
                }
            }
            if (c >= too_expensive_) {
                // Two long files that share only scattered lines would keep
                // the exact search busy for hours (its cost grows with the
                // product of length and edit count). Past this cost the
                // split goes to the furthest point reached so far: the
                // script stays correct and near minimal, and the cost bounded.
                long fxybest = -1, fxbest = xoff;
                for (long d = fmax; d >= fmin; d -= 2) {
                    long x = std::min(fd(d), xlim);
                    long y = x - d;
                    if (ylim < y) {
                        x = ylim + d;
                        y = ylim;
                    }
                    if (fxybest < x + y) {
                        fxybest = x + y;
                        fxbest = x;
                    }
                }
                long bxybest = LONG_MAX, bxbest = xlim;
                for (long d = bmax; d >= bmin; d -= 2) {
                    long x = std::max(xoff, bd(d));
                    long y = x - d;
                    if (y < yoff) {
                        x = yoff + d;
                        y = yoff;
                    }
                    if (x + y < bxybest) {
                        bxybest = x + y;
                        bxbest = x;
                    }
                }
                if ((xlim + ylim) - bxybest < fxybest - (xoff + yoff)) {
                    xmid = fxbest;
                    ymid = fxybest - fxbest;
                } else {
                    xmid = bxbest;
                    ymid = bxybest - bxbest;
                }
                return;
            }
        }
    }

    void compare(long xoff, long xlim, long yoff, long ylim) {
        // An explicit stack keeps deep recursions off the thread's stack.
        struct Task {
            long xoff, xlim, yoff, ylim;
        };
        std::vector<Task> stack{{xoff, xlim, yoff, ylim}};
        while (!stack.empty()) {
            Task t = stack.back();
            stack.pop_back();
            while (t.xoff < t.xlim && t.yoff < t.ylim && a_[t.xoff] == b_[t.yoff]) {
                ++t.xoff;
                ++t.yoff;
            }
            while (t.xlim > t.xoff && t.ylim > t.yoff && a_[t.xlim - 1] == b_[t.ylim - 1]) {
                --t.xlim;
                --t.ylim;
            }
            if (t.xoff == t.xlim) {
                for (long y = t.yoff; y < t.ylim; ++y) b_changed_[y] = 1;
            } else if (t.yoff == t.ylim) {
                for (long x = t.xoff; x < t.xlim; ++x) a_changed_[x] = 1;
            } else {
                long xmid = 0, ymid = 0;
                middle(t.xoff, t.xlim, t.yoff, t.ylim, xmid, ymid);
                stack.push_back({xmid, t.xlim, ymid, t.ylim});
                stack.push_back({t.xoff, xmid, t.yoff, ymid});
            }
        }
    }

    const std::vector<int>& a_;
    const std::vector<int>& b_;
    std::vector<char>& a_changed_;
    std::vector<char>& b_changed_;
    static constexpr long COST_FLOOR = 4096;
    std::unique_ptr<long[]> fd_, bd_;
    long offset_ = 0;
    long too_expensive_ = COST_FLOOR;
};

}  // namespace

std::vector<DiffBlock> diff_lines(const std::vector<std::string_view>& left,
                                  const std::vector<std::string_view>& right) {
    const std::size_t n = left.size(), m = right.size();
    // Common prefix and suffix never take part in the search.
    std::size_t pre = 0;
    while (pre < n && pre < m && left[pre] == right[pre]) ++pre;
    std::size_t suf = 0;
    while (suf < n - pre && suf < m - pre && left[n - 1 - suf] == right[m - 1 - suf]) ++suf;
    const std::size_t ln = n - pre - suf, rn = m - pre - suf;

    std::vector<char> left_changed(n, 0), right_changed(m, 0);
    if (ln == 0 || rn == 0) {
        for (std::size_t i = pre; i < pre + ln; ++i) left_changed[i] = 1;
        for (std::size_t j = pre; j < pre + rn; ++j) right_changed[j] = 1;
    } else {
        Interner interner(ln + rn);
        std::vector<int> lid(ln), rid(rn);
        for (std::size_t i = 0; i < ln; ++i) lid[i] = interner.id(left[pre + i]);
        for (std::size_t j = 0; j < rn; ++j) rid[j] = interner.id(right[pre + j]);
        // A line that occurs on one side only can never be matched: set it
        // aside so the search runs over the lines both sides share. The
        // longest common subsequence, and so the script's length, is the same.
        std::vector<unsigned char> seen(static_cast<std::size_t>(interner.count()), 0);
        for (int id : lid) seen[static_cast<std::size_t>(id)] |= 1;
        for (int id : rid) seen[static_cast<std::size_t>(id)] |= 2;
        std::vector<int> a, b;
        std::vector<std::uint32_t> amap, bmap;  // index in a or b -> line number
        // One side's shared lines go to kept, with their line numbers; the
        // others are changed.
        const auto keep_shared = [&](const std::vector<int>& ids, std::vector<int>& kept,
                                     std::vector<std::uint32_t>& line_of, std::vector<char>& changed) {
            kept.reserve(ids.size());
            line_of.reserve(ids.size());
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (seen[static_cast<std::size_t>(ids[i])] == 3) {
                    kept.push_back(ids[i]);
                    line_of.push_back(static_cast<std::uint32_t>(pre + i));
                } else {
                    changed[pre + i] = 1;
                }
            }
        };
        keep_shared(lid, a, amap, left_changed);
        keep_shared(rid, b, bmap, right_changed);
        if (!a.empty() || !b.empty()) {
            std::vector<char> ac(a.size(), 0), bc(b.size(), 0);
            if (a.empty() || b.empty()) {
                std::fill(ac.begin(), ac.end(), 1);
                std::fill(bc.begin(), bc.end(), 1);
            } else {
                Myers(a, b, ac, bc).run();
            }
            for (std::size_t i = 0; i < a.size(); ++i)
                if (ac[i]) left_changed[amap[i]] = 1;
            for (std::size_t j = 0; j < b.size(); ++j)
                if (bc[j]) right_changed[bmap[j]] = 1;
        }
    }

    // Unchanged lines pair up in order; every stretch between pairs is a block.
    std::vector<DiffBlock> blocks;
    std::size_t i = pre, j = pre;
    const std::size_t iend = n - suf, jend = m - suf;
    while (i < iend || j < jend) {
        if (i < iend && j < jend && !left_changed[i] && !right_changed[j]) {
            ++i;
            ++j;
            continue;
        }
        DiffBlock blk{i, i, j, j};
        while (i < iend && left_changed[i]) ++i;
        while (j < jend && right_changed[j]) ++j;
        blk.left_end = i;
        blk.right_end = j;
        blocks.push_back(blk);
    }
    return blocks;
}

}  // namespace orvik::fs
