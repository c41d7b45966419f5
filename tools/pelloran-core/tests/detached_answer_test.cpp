// The answer of a blocking call on a thread nobody waits for: awaited when it comes, and when the
// wait is given up (or its runtime ends) the wait is over at once and the answer, whenever it
// comes, goes with the thread alone.

#include "detached_answer.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace pelloran_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Says when it is destroyed, wherever its last owner is.
class Farewell {
public:
    explicit Farewell(std::shared_ptr<std::promise<void>> said) : said_(std::move(said)) {}
    Farewell(const Farewell&) = delete;
    Farewell& operator=(const Farewell&) = delete;
    ~Farewell() { said_->set_value(); }

private:
    std::shared_ptr<std::promise<void>> said_;
};

using Answer = std::shared_ptr<Farewell>;
using Waited = DetachedAnswer<Answer>::Waited;

// One wait for a call that answers once the test lets it, in a coroutine that owns its
// DetachedAnswer as the feeds' sessions own theirs.
struct OneWait {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::shared_ptr<std::promise<void>> said = std::make_shared<std::promise<void>>();
    std::future<void> answer_gone = said->get_future();
    DetachedAnswer<Answer>* under_way = nullptr;
    std::optional<Waited> ended;

    asio::awaitable<void> run()
    {
        const auto executor = co_await asio::this_coro::executor;
        DetachedAnswer<Answer> answer(executor);
        under_way = &answer;
        EXPECT_FALSE(answer.open());
        answer.start([released = released, said = said] {
            released.wait();
            return std::make_shared<Farewell>(said);
        });
        auto waiting = answer.wait();
        ended = co_await std::move(waiting);
        // Nothing is under way any more.
        answer.cancel();
        under_way = nullptr;
    }
};

TEST(DetachedAnswer, TheAnswerIsAwaitedWhenItComes)
{
    OneWait one;
    asio::io_context context;
    asio::co_spawn(context, one.run(), asio::detached);
    context.poll();
    ASSERT_NE(one.under_way, nullptr);
    EXPECT_FALSE(one.ended) << "the wait ended before the answer came";
    one.release.set_value();
    context.run_for(5s);
    ASSERT_TRUE(one.ended) << "the answer did not come";
    EXPECT_FALSE(one.ended->error);
    ASSERT_TRUE(one.ended->answer);
    EXPECT_TRUE(*one.ended->answer);
    EXPECT_EQ(one.under_way, nullptr);
}

// Given up while the call still blocks, the wait ends at once with nothing; the runtime and the
// wait are then gone before the answer comes, which the thread then drops alone (a touch of what
// is gone is a use after free the sanitizers report).
TEST(DetachedAnswer, AWaitGivenUpEndsAtOnceAndItsAnswerGoesWithTheThread)
{
    enum class GiveUp { cancel, cancellation_of_the_wait, end_of_the_runtime };
    struct Case {
        const char* name;
        GiveUp how;
    };
    const Case cases[] = {
        {"cancel", GiveUp::cancel},
        {"the cancellation of the wait", GiveUp::cancellation_of_the_wait},
        {"the end of the runtime", GiveUp::end_of_the_runtime},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneWait one;
        auto context = std::make_unique<asio::io_context>();
        asio::cancellation_signal stop;
        asio::co_spawn(*context, one.run(), asio::bind_cancellation_slot(stop.slot(), asio::detached));
        context->poll();
        ASSERT_NE(one.under_way, nullptr);
        switch (c.how) {
        case GiveUp::cancel: one.under_way->cancel(); break;
        case GiveUp::cancellation_of_the_wait: stop.emit(asio::cancellation_type::terminal); break;
        case GiveUp::end_of_the_runtime: break;
        }
        if (c.how != GiveUp::end_of_the_runtime) {
            context->run_for(5s);
            ASSERT_TRUE(one.ended) << "the wait outlasted its giving up";
            EXPECT_EQ(one.ended->error, asio::error::operation_aborted);
            EXPECT_FALSE(one.ended->answer);
        }
        context.reset();
        one.release.set_value();
        EXPECT_EQ(one.answer_gone.wait_for(5s), std::future_status::ready) << "the thread kept its answer";
    }
}

} // namespace
} // namespace pelloran_core
