#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace pelloran_core {

// A first-in first-out queue in one block of slots that grows (doubling) as the queue does and
// keeps its room when it drains: the alert table's rows, where a table that is full takes each
// new row in the place of its oldest without allocating. (A deque of values as large as a
// display row holds each in a block of its own, taken and given back for every one.)
template <class T>
class RingQueue {
public:
    RingQueue() = default;
    RingQueue(RingQueue&& other) noexcept
        : slots_(std::move(other.slots_)), head_(std::exchange(other.head_, 0)),
          size_(std::exchange(other.size_, 0))
    {
    }
    RingQueue& operator=(RingQueue&& other) noexcept
    {
        RingQueue taken(std::move(other));
        std::swap(slots_, taken.slots_);
        std::swap(head_, taken.head_);
        std::swap(size_, taken.size_);
        return *this;
    }

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }

    T& front() { return *slots_[head_]; }
    const T& back() const { return (*this)[size_ - 1]; }

    // The value `i` places behind the front.
    T& operator[](std::size_t i) { return *slots_[slot(i)]; }
    const T& operator[](std::size_t i) const { return *slots_[slot(i)]; }

    void push_back(T&& value)
    {
        if (size_ == slots_.size()) {
            grow();
        }
        slots_[slot(size_)].emplace(std::move(value));
        ++size_;
    }

    void pop_front()
    {
        slots_[head_].reset();
        head_ = slot(1);
        --size_;
    }

    // Queues `value` and takes the oldest out in the same step, leaving it in `value`: the size
    // stays, and a queue that fills its slots turns them round instead of growing.
    void push_back_take_front(T& value)
    {
        if (size_ == 0) {
            return; // the value queued would be the one taken
        }
        if (size_ == slots_.size()) {
            std::swap(*slots_[head_], value);
            head_ = slot(1);
            return;
        }
        slots_[slot(size_)].emplace(std::move(value));
        value = std::move(*slots_[head_]);
        slots_[head_].reset();
        head_ = slot(1);
    }

private:
    // The slot of the value `i` places behind the front.
    std::size_t slot(std::size_t i) const { return (head_ + i) % slots_.size(); }

    void grow()
    {
        std::vector<std::optional<T>> larger(slots_.empty() ? 8 : 2 * slots_.size());
        for (std::size_t i = 0; i < size_; ++i) {
            larger[i] = std::move(slots_[slot(i)]);
        }
        slots_ = std::move(larger);
        head_ = 0;
    }

    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

} // namespace pelloran_core
