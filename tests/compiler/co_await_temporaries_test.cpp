// The compiler fault behind the coroutine rule (scripts/check-co-await, README "Layout and data
// flow"): g++ 12 destroys twice the members of an aggregate, and the captures of a closure, that
// are built inline in a full expression holding a co_await. A class built by its constructor in
// the same place is destroyed once, as are the temporaries of clang. The rule can go once the
// compiler of the build destroys each of them once: this test then says so.

#include <coroutine>
#include <utility>

#include <gtest/gtest.h>

namespace {

struct Lives {
    int made = 0;
    int ended = 0;
};
Lives lives;

// Counts its lives only, so that ending one twice is seen and harms nothing.
class Counted {
public:
    explicit Counted(int value) : value_(value) { ++lives.made; }
    Counted(const Counted& other) : value_(other.value_) { ++lives.made; }
    Counted(Counted&& other) noexcept : value_(other.value_) { ++lives.made; }
    Counted& operator=(const Counted&) = default;
    Counted& operator=(Counted&&) = default;
    ~Counted() { ++lives.ended; }
    int value() const { return value_; }

private:
    int value_;
};

struct Pair {
    Counted counted;
    int number;
};

// A coroutine that runs until its first suspension and is resumed by the test.
struct Task {
    struct promise_type {
        Task get_return_object() { return Task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };
    explicit Task(std::coroutine_handle<promise_type> h) : handle(h) {}
    Task(Task&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    Task& operator=(Task&&) = delete;
    ~Task()
    {
        if (handle) {
            handle.destroy();
        }
    }
    std::coroutine_handle<promise_type> handle;
};

std::coroutine_handle<> suspended;

struct Suspend {
    int value;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { suspended = h; }
    int await_resume() const noexcept { return value; }
};

Suspend take_pair(Pair pair)
{
    return Suspend{pair.number};
}
Suspend take_counted(Counted counted)
{
    return Suspend{counted.value()};
}
template <class F>
Suspend take_call(F f)
{
    return Suspend{f()};
}

Task braced_aggregate()
{
    (void)co_await take_pair(Pair{Counted{1}, 2});
}
#ifdef __cpp_aggregate_paren_init
Task parenthesized_aggregate()
{
    (void)co_await take_pair(Pair(Counted{1}, 2));
}
#endif
Task closure_with_a_copy()
{
    const Counted counted{1};
    (void)co_await take_call([counted] { return counted.value(); });
}
Task closure_with_a_move()
{
    Counted counted{1};
    (void)co_await take_call([c = std::move(counted)] { return c.value(); });
}
Task built_by_its_constructor()
{
    (void)co_await take_counted(Counted{1});
}
Task named_first()
{
    Pair pair{Counted{1}, 2};
    (void)co_await take_pair(std::move(pair));
    const Counted counted{1};
    auto call = [counted] { return counted.value(); };
    (void)co_await take_call(std::move(call));
}

struct Case {
    const char* name;
    Task (*body)();
    bool destroyed_twice_by_gcc_12;
};

constexpr bool compiled_by_gcc_12 =
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
    true;
#else
    false;
#endif

TEST(CoAwaitTemporaries, EachIsDestroyedTwiceExactlyWhereTheRuleSays)
{
    const Case cases[] = {
        {"a braced aggregate", braced_aggregate, true},
#ifdef __cpp_aggregate_paren_init
        {"a parenthesized aggregate", parenthesized_aggregate, true},
#endif
        {"a closure with a copied capture", closure_with_a_copy, true},
        {"a closure with a moved capture", closure_with_a_move, true},
        {"a class built by its constructor", built_by_its_constructor, false},
        {"an aggregate and a closure named first", named_first, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lives = {};
        suspended = nullptr;
        {
            const Task task = c.body();
            // Resumed once per co_await, until the coroutine has finished.
            for (int i = 0; suspended && i < 4; ++i) {
                std::exchange(suspended, nullptr).resume();
            }
            ASSERT_TRUE(task.handle.done());
        }
        const int extra = lives.ended - lives.made;
        if (compiled_by_gcc_12 && c.destroyed_twice_by_gcc_12) {
            EXPECT_EQ(extra, 1) << "g++ 12 no longer destroys it twice: with every case here at "
                                   "0, the coroutine rule can go";
        } else {
            EXPECT_EQ(extra, 0) << "this compiler destroys it " << lives.ended << " times for " << lives.made
                                << " made: the coroutine rule holds for it too";
        }
    }
}

} // namespace
