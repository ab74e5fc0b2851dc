// The records of earlier ACLs.
//
// Before a grant changes an item, the ACL it had before any sandbox's grant is
// written (and flushed) to a record file, with the ids that hold grants on it.
// A revoke gives the item exactly that ACL back once no holder is left, also
// in a later process after a kill. Items are known by device and inode, so an
// item the sandbox renamed is still found.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "acl_entries.h"
#include "orvik/platform/sandbox/fd.h"

namespace orvik::platform::sandbox::acl {

struct Key {
    std::uint64_t dev = 0, ino = 0;
    friend bool operator==(const Key&, const Key&) = default;
};
struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
        return std::hash<std::uint64_t>()(k.ino * 1000003u ^ k.dev);
    }
};
inline Key key_of(const struct stat& st) {
    return Key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

struct Record {
    std::uint32_t owner = 0;
    std::uint32_t type = 0;  // S_IFMT bits
    Entries access, deflt;
    std::vector<std::uint32_t> holders;
    friend bool operator==(const Record&, const Record&) = default;
};

class RecordStore {
public:
    // Takes the records' lock (held until the store is dropped) and reads them.
    static std::optional<RecordStore> open(const std::string& dir);

    Record* find(const Key& k) {
        auto it = records_.find(k);
        return it == records_.end() ? nullptr : &it->second;
    }
    Record* find_for_change(const Key& k) {
        Record* r = find(k);
        if (r) dirty_ = true;
        return r;
    }
    Record& add(const Key& k, Record r) {
        dirty_ = true;
        return records_[k] = std::move(r);
    }
    void erase(const Key& k) { dirty_ = records_.erase(k) != 0 || dirty_; }
    // Drops an id from every record; a record left without holders goes.
    void forget(std::uint32_t uid);
    bool dirty() const { return dirty_; }

    // Replaces the record file as a whole and flushes it and its folder.
    bool save();

private:
    bool load();

    std::string dir_;
    Fd lock_;
    std::unordered_map<Key, Record, KeyHash> records_;
    bool dirty_ = false;
};

// The record of an item, when it is still the item it was made for: an inode
// used again by a file the sandbox made has another owner or type.
Record* record_for(RecordStore* store, const struct stat& st);

Holders holders_in(const Entries& current, const std::vector<std::uint32_t>& ids);

}  // namespace orvik::platform::sandbox::acl
