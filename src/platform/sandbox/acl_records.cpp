/*
 * Keeps a table of items' earlier ACLs, keyed by device and inode, in a record file that is read
 * under a lock and written back as a whole. RecordStore::open takes an exclusive flock on a lock
 * file in the given folder and keeps that descriptor for the store's life, then load parses the
 * record file through Reader. Callers change records through find_for_change, add, erase and
 * forget, which set the dirty flag, and save rewrites the file only when that flag is set. Each
 * line holds dev, ino, owner, type, a holder count and the holders, then the access and default
 * lists in put_entries' form.
 */
#include "acl_records.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

namespace orvik::platform::sandbox::acl {

namespace {

constexpr std::string_view RECORD_FILE = "acl-records";
constexpr std::string_view RECORD_LOCK = "acl-records.lock";
constexpr std::string_view RECORD_HEADER = "orvik-acl-records 1\n";

// Appends a space and the entry count, then tag, id and perm for each entry, all space-separated,
// so an empty list writes just " 0"; Reader::entries reads the same order back.
void put_entries(std::string& out, const Entries& es) {
    out += ' ';
    out += std::to_string(es.size());
    for (const auto& e : es) {
        out += ' ';
        out += std::to_string(static_cast<unsigned>(e.tag));
        out += ' ';
        out += std::to_string(e.id);
        out += ' ';
        out += std::to_string(e.perm);
    }
}

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}
    // Skips spaces but not newlines, so a record cannot run on into the next line; fails when no
    // digit follows or the value overflows 64 bits.
    bool number(std::uint64_t& v) {
        while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
        const auto r = std::from_chars(s_.data() + pos_, s_.data() + s_.size(), v);
        if (r.ec != std::errc() || r.ptr == s_.data() + pos_) return false;
        pos_ = static_cast<std::size_t>(r.ptr - s_.data());
        return true;
    }
    bool entries(Entries& es) {
        std::uint64_t n = 0;
        // The count is capped at 4096 before any entry is read, so a bad count cannot drive a long
        // loop.
        if (!number(n) || n > 4096) return false;
        for (std::uint64_t i = 0; i < n; ++i) {
            std::uint64_t tag = 0, id = 0, perm = 0;
            // An entry must have an id that fits 32 bits, a perm of at most 7 (three permission
            // bits) and one of the six ACL tags below; any other value fails the whole list.
            if (!number(tag) || !number(id) || !number(perm) || id > 0xFFFFFFFFu || perm > 7) return false;
            if (tag != ACL_USER_OBJ && tag != ACL_USER && tag != ACL_GROUP_OBJ && tag != ACL_GROUP &&
                tag != ACL_MASK && tag != ACL_OTHER)
                return false;
            es.push_back(AclEntry{static_cast<acl_tag_t>(tag), static_cast<std::uint32_t>(id),
                                  static_cast<unsigned>(perm)});
        }
        return true;
    }
    // Only a newline ends a record, so trailing numbers or spaces make the line fail.
    bool end_of_line() {
        if (pos_ < s_.size() && s_[pos_] == '\n') {
            ++pos_;
            return true;
        }
        return false;
    }
    bool done() const { return pos_ >= s_.size(); }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<RecordStore> RecordStore::open(const std::string& dir) {
    RecordStore store;
    store.dir_ = dir;
    // O_NOFOLLOW refuses a lock path that is a symbolic link; the file is made 0600 when absent.
    store.lock_ = Fd(::open((dir + "/" + std::string(RECORD_LOCK)).c_str(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!store.lock_) return std::nullopt;
    // The lock is blocking: a second process opening the same folder waits here until the first
    // store is dropped. A signal retries the wait; any other error fails the open.
    while (::flock(store.lock_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (!store.load()) return std::nullopt;
    return store;
}

void RecordStore::forget(std::uint32_t uid) {
    for (auto it = records_.begin(); it != records_.end();) {
        const auto before = it->second.holders.size();
        std::erase(it->second.holders, uid);
        // The flag is set only when an id was really removed: forgetting 1001 from holders {1001,
        // 1002} leaves {1002} and sets it, while an id no record holds leaves it as it was.
        dirty_ = dirty_ || it->second.holders.size() != before;
        // A record left without holders is erased, and erase returns the next iterator, so the
        // loop advances on both branches.
        it = it->second.holders.empty() ? records_.erase(it) : std::next(it);
    }
}

bool RecordStore::save() {
    // An unchanged store writes nothing, so saving after mere lookups costs no disk work.
    if (!dirty_) return true;
    std::string out(RECORD_HEADER);
    for (const auto& [k, r] : records_) {
        out += std::to_string(k.dev);
        out += ' ';
        out += std::to_string(k.ino);
        out += ' ';
        out += std::to_string(r.owner);
        out += ' ';
        out += std::to_string(r.type);
        out += ' ';
        out += std::to_string(r.holders.size());
        for (auto h : r.holders) {
            out += ' ';
            out += std::to_string(h);
        }
        put_entries(out, r.access);
        put_entries(out, r.deflt);
        out += '\n';
    }
    const std::string file = dir_ + "/" + std::string(RECORD_FILE);
    // The temporary sits in the same folder as the record file, so the rename below replaces it in
    // one step; the pid keeps two processes' temporaries apart.
    const std::string temp = file + "-" + std::to_string(::getpid()) + ".tmp";
    {
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return false;
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::write(fd.get(), out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A zero-byte write counts as failure, so the loop cannot spin without progress.
            if (n <= 0) {
                ::unlink(temp.c_str());
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        // The data reaches disk before the rename, so after a crash the record file is either the
        // old one or the complete new one.
        if (::fsync(fd.get()) != 0) {
            ::unlink(temp.c_str());
            return false;
        }
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    Fd d(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The folder is flushed so the rename itself lasts; on any failure dirty_ stays set and a
    // later save writes the file again.
    if (!d || ::fsync(d.get()) != 0) return false;
    dirty_ = false;
    return true;
}

bool RecordStore::load() {
    Fd fd(::open((dir_ + "/" + std::string(RECORD_FILE)).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // A missing record file is an empty store, not an error.
    if (!fd) return errno == ENOENT;
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    // A file that is not ours, or cut short, holds nothing that can be
    // trusted; its items fall back to removing the ids' entries.
    if (text.compare(0, RECORD_HEADER.size(), RECORD_HEADER) != 0) return true;
    // Records go into a separate map first, so records_ is replaced only when the whole file
    // parses.
    Reader rd(std::string_view(text).substr(RECORD_HEADER.size()));
    std::unordered_map<Key, Record, KeyHash> read;
    while (!rd.done()) {
        Key k;
        Record r;
        std::uint64_t owner = 0, type = 0, n = 0;
        // Holder counts are capped at 65536; a malformed line also drops every record parsed
        // before it, and load still succeeds with an empty table.
        if (!rd.number(k.dev) || !rd.number(k.ino) || !rd.number(owner) || !rd.number(type) ||
            !rd.number(n) || n > 65536)
            return true;
        for (std::uint64_t i = 0; i < n; ++i) {
            std::uint64_t h = 0;
            if (!rd.number(h)) return true;
            r.holders.push_back(static_cast<std::uint32_t>(h));
        }
        if (!rd.entries(r.access) || !rd.entries(r.deflt) || !rd.end_of_line()) return true;
        r.owner = static_cast<std::uint32_t>(owner);
        r.type = static_cast<std::uint32_t>(type);
        // A later line with the same device and inode replaces the earlier one.
        read[k] = std::move(r);
    }
    records_ = std::move(read);
    return true;
}

// A null store yields null. find_for_change marks the store dirty on any hit, so even a record
// that still matches is written on the next save.
Record* record_for(RecordStore* store, const struct stat& st) {
    if (!store) return nullptr;
    Record* r = store->find_for_change(key_of(st));
    // The type is compared with the S_IFMT bits of st_mode; a mismatch in owner or type erases the
    // stale record and reports none.
    if (r && (r->owner != st.st_uid || r->type != (st.st_mode & S_IFMT))) {
        store->erase(key_of(st));
        return nullptr;
    }
    return r;
}

// Pairs each id, in the given order and duplicates included, with the permission perm_of_user
// finds for it in current.
Holders holders_in(const Entries& current, const std::vector<std::uint32_t>& ids) {
    Holders out;
    for (auto id : ids) out.emplace_back(id, perm_of_user(current, id));
    return out;
}

}  // namespace orvik::platform::sandbox::acl
