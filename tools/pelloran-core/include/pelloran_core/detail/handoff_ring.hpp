#pragma once

#include <cassert>
#include <cstddef>
#include <memory>
#include <utility>

namespace pelloran_core::detail {

// The values of a bounded channel in one block of as many slots as its capacity, in two runs one
// after the other: the receiver's (what it took of the queue, oldest first) and the queue behind
// it. The receiver takes the whole queue as its run in one step with the channel's lock held and
// then moves the values out of its run without the lock, so a sender never waits for a value to
// be moved: senders only write behind the queue, and the channel's room, which counts the
// receiver's run, keeps them from reaching the slots the receiver reads. Two queues swapped
// instead would each grow to the capacity in a flood, twice the memory of one.
//
// The block is taken on the first value and never moves, and the runs start again at its first
// slot whenever both are empty, so a channel that never holds many values touches only the first
// few slots' memory. With the lock: `queued`, `push`, `pop_queued`, `take_queue`, `clear`. The
// receiver's own, with or without it: `taken`, `pop_taken`.
template <class T>
class HandoffRing {
public:
    explicit HandoffRing(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
    HandoffRing(const HandoffRing&) = delete;
    HandoffRing& operator=(const HandoffRing&) = delete;
    ~HandoffRing()
    {
        clear();
        if (slots_ != nullptr) {
            std::allocator<T>().deallocate(slots_, capacity_);
        }
    }

    std::size_t queued() const { return queued_; }
    std::size_t taken() const { return taken_; }

    // Queues `value` behind the rest; there must be room: fewer than `capacity` values in both
    // runs, counting those the receiver is still moving out (which the channel knows, not this:
    // the receiver's count is its own).
    void push(T&& value)
    {
        assert(queued_ < capacity_);
        if (slots_ == nullptr) {
            slots_ = std::allocator<T>().allocate(capacity_);
        }
        std::construct_at(slots_ + wrap(queue_head_ + queued_), std::move(value));
        ++queued_;
    }

    // The oldest queued value; the receiver's run must be empty.
    T pop_queued()
    {
        assert(queued_ > 0 && taken_ == 0);
        T value = take_at(queue_head_);
        queue_head_ = wrap(queue_head_ + 1);
        --queued_;
        restart_if_empty();
        return value;
    }

    // The whole queue becomes the receiver's run; that run must be empty.
    void take_queue()
    {
        assert(taken_ == 0);
        taken_head_ = queue_head_;
        taken_ = queued_;
        queue_head_ = wrap(queue_head_ + queued_);
        queued_ = 0;
        restart_if_empty();
    }

    // The oldest value of the receiver's run.
    T pop_taken()
    {
        assert(taken_ > 0);
        T value = take_at(taken_head_);
        taken_head_ = wrap(taken_head_ + 1);
        --taken_;
        return value;
    }

    // Destroys every value of both runs.
    void clear()
    {
        while (taken_ > 0) {
            (void)pop_taken();
        }
        while (queued_ > 0) {
            (void)pop_queued();
        }
    }

private:
    std::size_t wrap(std::size_t i) const { return i % capacity_; }

    T take_at(std::size_t i)
    {
        T value(std::move(slots_[i]));
        std::destroy_at(slots_ + i);
        return value;
    }

    void restart_if_empty()
    {
        if (queued_ == 0 && taken_ == 0) {
            queue_head_ = 0;
            taken_head_ = 0;
        }
    }

    const std::size_t capacity_;
    T* slots_ = nullptr;
    std::size_t queue_head_ = 0;
    std::size_t queued_ = 0;
    std::size_t taken_head_ = 0;
    std::size_t taken_ = 0;
};

} // namespace pelloran_core::detail
