#include "platform/zip_ahead.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <system_error>

namespace nk::platform::zip {

struct ReadAhead::Slot {
    bool opened = false;  // the outcome of open_entry is known
    std::optional<std::string> open_error;
    std::deque<Chunk> chunks;          // decoded, not yet read
    std::size_t queued = 0;            // bytes in `chunks`
    bool ended = false;                // nothing more comes: the content ended or failed
    std::optional<std::string> error;  // the failure that follows the chunks
    bool abandoned = false;            // the reader moved past this entry
};

ReadAhead::ReadAhead(Archive const& archive, unsigned threads) : archive_(archive) {
    auto const wanted = std::min<std::size_t>(threads, archive.size());
    if (wanted < 2) return;
    ahead_ = 2 * wanted;
    for (std::size_t i = 0; i < wanted; ++i) {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (std::system_error const&) {
            break;  // fewer workers; none at all means decoding on the caller's thread
        }
    }
}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard const lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& w : workers_) w.join();
}

ReadAhead::Chunk ReadAhead::take_spare() {
    if (spare_.empty()) return Chunk{std::make_unique_for_overwrite<std::uint8_t[]>(kChunk), 0};
    Chunk c = std::move(spare_.back());
    spare_.pop_back();
    c.size = 0;
    return c;
}

void ReadAhead::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] {
            return stopping_ || (next_claim_ < archive_.size() && next_claim_ < current_ + ahead_);
        });
        if (stopping_) return;
        std::size_t const index = next_claim_++;
        auto slot = std::make_shared<Slot>();
        slots_.emplace(index, slot);
        decode(index, *slot, lock);
        if (stopping_) return;
    }
}

// Called and returns with the lock held; releases it while decoding.
void ReadAhead::decode(std::size_t index, Slot& slot, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    auto reader = archive_.open_entry(index);
    lock.lock();
    slot.opened = true;
    if (!reader) {
        slot.open_error = reader.error();
        slot.ended = true;
        changed_.notify_all();
        return;
    }
    changed_.notify_all();
    for (;;) {
        Chunk chunk = take_spare();
        lock.unlock();
        auto const got = reader->read(chunk.data.get(), kChunk);
        lock.lock();
        if (slot.abandoned || stopping_) {
            spare_.push_back(std::move(chunk));
            return;
        }
        if (!got || *got == 0) {
            if (!got) slot.error = got.error();
            slot.ended = true;
            spare_.push_back(std::move(chunk));
            changed_.notify_all();
            return;
        }
        chunk.size = *got;
        slot.queued += *got;
        slot.chunks.push_back(std::move(chunk));
        changed_.notify_all();
        changed_.wait(lock,
                      [&] { return stopping_ || slot.abandoned || slot.queued < kEntryWindow; });
        if (stopping_) return;
    }
}

Expected<void> ReadAhead::open(std::size_t index) {
    if (workers_.empty()) {
        direct_.reset();
        auto reader = archive_.open_entry(index);
        if (!reader) return std::unexpected(reader.error());
        direct_.emplace(std::move(*reader));
        return {};
    }
    std::unique_lock lock(mutex_);
    // Entries before this one are not read any more: their workers move on.
    for (auto it = slots_.begin(); it != slots_.end() && it->first < index;) {
        it->second->abandoned = true;
        for (auto& c : it->second->chunks) spare_.push_back(std::move(c));
        it->second->chunks.clear();
        it = slots_.erase(it);
    }
    if (front_.data) spare_.push_back(std::move(front_));
    front_ = {};
    reading_.reset();
    current_ = index;
    next_claim_ = std::max(next_claim_, index);
    changed_.notify_all();
    changed_.wait(lock, [&] {
        auto const it = slots_.find(index);
        return it != slots_.end() && it->second->opened;
    });
    reading_ = slots_.at(index);
    if (reading_->open_error) return std::unexpected(*reading_->open_error);
    return {};
}

Expected<std::span<std::uint8_t const>> ReadAhead::next() {
    if (workers_.empty()) {
        if (!direct_) return std::span<std::uint8_t const>{};
        if (!front_.data) front_ = take_spare();
        auto const got = direct_->read(front_.data.get(), kChunk);
        if (!got) return std::unexpected(got.error());
        return std::span<std::uint8_t const>(front_.data.get(), *got);
    }
    if (!reading_) return std::span<std::uint8_t const>{};
    std::unique_lock lock(mutex_);
    if (front_.data) spare_.push_back(std::move(front_));
    front_ = {};
    changed_.wait(lock, [&] { return !reading_->chunks.empty() || reading_->ended; });
    if (reading_->chunks.empty()) {
        if (reading_->error) return std::unexpected(*reading_->error);
        return std::span<std::uint8_t const>{};
    }
    front_ = std::move(reading_->chunks.front());
    reading_->chunks.pop_front();
    reading_->queued -= front_.size;
    changed_.notify_all();
    return std::span<std::uint8_t const>(front_.data.get(), front_.size);
}

}  // namespace nk::platform::zip
