#pragma once
// Decompression ahead of the reader: worker threads open and decode the next entries of an
// archive while the caller takes one entry after the other in archive order. Each entry
// yields exactly what Archive::open_entry and EntryReader::read give for it (the same bytes,
// then the same error text), so a caller sees no difference but speed. Memory stays bounded
// whatever the entries' sizes: a worker waits while its entry has `kEntryWindow` bytes
// decoded and not yet read, and only the next `2 * threads` entries are taken up.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/zip.hpp"

namespace nk::platform::zip {

class ReadAhead {
  public:
    static constexpr std::size_t kChunk = 256 * 1024;
    static constexpr std::size_t kEntryWindow = 4 * 1024 * 1024;

    // Starts up to `threads` workers; with fewer than 2 none, and each entry is decoded on
    // the caller's thread as it is read. The archive must outlive this object.
    ReadAhead(Archive const& archive, unsigned threads);
    ~ReadAhead();
    ReadAhead(ReadAhead const&) = delete;
    ReadAhead& operator=(ReadAhead const&) = delete;

    // Moves on to the entry at `index` (greater than the one before); fails as
    // Archive::open_entry fails for it.
    [[nodiscard]] Expected<void> open(std::size_t index);
    // The next piece of the current entry's content, valid until the next call; empty at the
    // end. The pieces and the failure are those EntryReader::read gives for the entry.
    [[nodiscard]] Expected<std::span<std::uint8_t const>> next();

    // Workers started (0 when entries are decoded on the caller's thread).
    [[nodiscard]] std::size_t workers() const { return workers_.size(); }

  private:
    struct Chunk {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t size = 0;
    };
    struct Slot;

    void work();
    void decode(std::size_t index, Slot& slot, std::unique_lock<std::mutex>& lock);
    Chunk take_spare();

    Archive const& archive_;
    std::size_t ahead_ = 0;

    // Without workers: the current entry's own reader.
    std::optional<EntryReader> direct_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::size_t current_ = 0;     // the entry being read
    std::size_t next_claim_ = 0;  // the next entry a worker takes up
    std::map<std::size_t, std::shared_ptr<Slot>> slots_;
    std::shared_ptr<Slot> reading_;
    Chunk front_;  // the piece last handed out
    std::vector<Chunk> spare_;
    std::vector<std::thread> workers_;
};

}  // namespace nk::platform::zip
