// The consumer's side of the broker layer: choosing a consumer queue of its own, then
// consuming from it with prefetch, acknowledgement and rejection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvalin_common/known_exchanges.hpp"
#include "quorvalin_common/rabbitmq_pool.hpp"
#include "rabbitmq_test_support.hpp"

namespace quorvalin_common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::run;
using ::testing::StartsWith;
using testing::unique_name;

const std::string alerts = "quorvalin.alerts.evaluated";
// The empty routing key and the default exchange (""), named once: a string made in place
// beside a co_await is what the g++ 12 rule in README.md ("Layout and data flow") forbids.
const std::string no_routing_key;
const std::string default_exchange;

asio::awaitable<std::shared_ptr<RabbitMQPool>> connect_pool()
{
    RabbitMQPoolConfig config;
    config.url = testing::broker_url();
    config.pool_size = 1;
    auto pool = co_await RabbitMQPool::create(std::move(config));
    if (!pool) {
        throw std::runtime_error(common_error_text(pool.error()));
    }
    co_return *pool;
}

asio::awaitable<RabbitMQChannel> raw_channel(RabbitMQPool& pool)
{
    auto channel = co_await pool.create_channel();
    if (!channel) {
        throw std::runtime_error(common_error_text(channel.error()));
    }
    co_return *channel;
}

asio::awaitable<DeliveryStream> consume(RabbitMQPool& pool, std::string queue, std::uint16_t prefetch)
{
    auto channel = co_await raw_channel(pool);
    const std::string tag = "consume-test";
    auto consumer = co_await pool.start_consuming(channel, std::move(queue), tag, prefetch);
    if (!consumer) {
        throw std::runtime_error(common_error_text(consumer.error()));
    }
    co_return std::move(*consumer);
}

// Messages waiting in a queue, by a passive declaration.
asio::awaitable<std::uint32_t> waiting(RabbitMQPool& pool, std::string queue)
{
    auto channel = co_await raw_channel(pool);
    QueueDeclareFlags passive;
    passive.passive = true;
    auto ok = co_await channel.declare_queue(std::move(queue), passive);
    co_return ok ? ok->message_count : 9999U;
}

// (Variadic rather than a braced list: the g++ 12 rule in README.md, "Layout and data flow".)
template <class... Names>
asio::awaitable<void> drop(RabbitMQPool& pool, Names... names)
{
    auto channel = co_await raw_channel(pool);
    const std::vector<std::string> queues{names...};
    for (const auto& queue : queues) {
        (void)co_await channel.delete_queue(queue);
    }
}

// The next delivery, or nothing when none arrives within `limit`.
asio::awaitable<std::optional<RabbitMQDelivery>> next_within(DeliveryStream& consumer,
                                                             std::chrono::milliseconds limit)
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (consumer.next() || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
        co_return std::nullopt;
    }
    auto& item = std::get<0>(first);
    if (!item || !item->ok()) {
        throw std::runtime_error("the consumer ended");
    }
    co_return std::move(**item);
}

// A dispatch handler that notes every offer (body, tag, thread) and answers as `decide` says.
class NotingHandler final : public InlineDeliveryHandler {
public:
    struct Offer {
        std::string body;
        std::uint64_t tag;
        std::thread::id thread;
    };
    using Decide = std::function<DispatchVerdict(const std::string& body, int times_offered)>;

    explicit NotingHandler(Decide decide) : decide_(std::move(decide)) {}

    DispatchVerdict handle(const InlineDelivery& delivery) override
    {
        const std::string body(delivery.body());
        int times = 1;
        {
            std::lock_guard lock(mutex_);
            for (const auto& offer : offers_) {
                times += offer.body == body ? 1 : 0;
            }
            offers_.push_back({body, delivery.delivery_tag(), std::this_thread::get_id()});
        }
        const DispatchVerdict verdict = decide_(body, times);
        if (verdict == DispatchVerdict::done) {
            EXPECT_TRUE(delivery.ack().ok());
        }
        return verdict;
    }

    std::vector<Offer> offers() const
    {
        std::lock_guard lock(mutex_);
        return offers_;
    }

private:
    Decide decide_;
    mutable std::mutex mutex_;
    std::vector<Offer> offers_;
};

std::vector<std::string> bodies_of(const std::vector<NotingHandler::Offer>& offers)
{
    std::vector<std::string> bodies;
    for (const auto& offer : offers) {
        bodies.push_back(offer.body);
    }
    return bodies;
}

ConsumerQueueSettings default_settings()
{
    return ConsumerQueueSettings{};
}

// --- consumer queue selection ------------------------------------------------------------

TEST(RabbitMQConsumerQueue, EmptyBrokerGetsANewQueueWithItsDeadLetterQueueBound)
{
    const std::string base = unique_name("b");
    const std::string queue = alerts + "." + base;
    LogCapture log;
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        log.clear();
        auto chosen = co_await pool->setup_fanout_consumer_queue(alerts, base, default_settings());
        EXPECT_TRUE(chosen.ok());
        EXPECT_EQ(chosen ? *chosen : "", queue);
        const std::string dlq = queue + ".dlq";
        co_await drop(*pool, queue, dlq);
        co_return 0;
    }());
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "Declared fanout exchange: " + alerts,
                  "Declared queue: " + queue + " (message TTL: 5000ms)",
                  "Declared DLQ: " + queue + ".dlq (TTL: 60000ms)",
                  "Declared fanout exchange: " + alerts,
                  "Bound queue " + queue + " to exchange " + alerts,
                  "Created new queue '" + queue + "' for consumer '" + base + "' (message TTL: 5000ms)",
              }));
}

TEST(RabbitMQConsumerQueue, FreeQueueIsKeptAndBroughtToTheWantedArguments)
{
    const std::string base = unique_name("b");
    const std::string queue = alerts + "." + base;
    LogCapture log;
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        auto channel = co_await raw_channel(*pool);
        (void)co_await channel.declare_queue(queue);
        log.clear();
        auto chosen = co_await pool->setup_fanout_consumer_queue(alerts, base, default_settings());
        EXPECT_EQ(chosen ? *chosen : "", queue);
        const std::string dlq = queue + ".dlq";
        co_await drop(*pool, queue, dlq);
        co_return 0;
    }());
    const auto messages = log.messages();
    ASSERT_GE(messages.size(), 3U);
    EXPECT_EQ(messages[1], "Found available queue '" + queue +
                               "' (exists, 0 consumers) - ensuring queue/DLQ config is current");
    EXPECT_EQ(messages[2], "Queue " + queue + " exists with different arguments, deleting and recreating...");
    EXPECT_EQ(log.count("Bound queue " + queue + " to exchange " + alerts), 1U);
    EXPECT_EQ(messages.back(), "Bound queue " + queue + " to exchange " + alerts);
}

TEST(RabbitMQConsumerQueue, BusyCandidatesAreSkippedAndAttemptsBounded)
{
    const std::string base = unique_name("b");
    const std::string first = alerts + "." + base;
    const std::string second = alerts + "." + base + "-1";
    LogCapture log;
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        auto chosen = co_await pool->setup_fanout_consumer_queue(alerts, base, default_settings());
        EXPECT_EQ(chosen ? *chosen : "", first);
        // Another copy of the program consumes from the first candidate.
        auto other = co_await consume(*pool, first, 10);
        log.clear();

        auto next = co_await pool->setup_fanout_consumer_queue(alerts, base, default_settings());
        EXPECT_EQ(next ? *next : "", second);
        EXPECT_EQ(log.lines().at(1).level, spdlog::level::debug);
        EXPECT_EQ(log.lines().at(1).message, "Queue '" + first + "' has 1 active consumers, trying next");
        EXPECT_EQ(log.messages().back(),
                  "Created new queue '" + second + "' for consumer '" + base + "-1' (message TTL: 5000ms)");

        for (const std::uint32_t attempts : {1U, 0U}) {
            log.clear();
            ConsumerQueueSettings settings;
            settings.max_queue_attempts = attempts;
            auto refused = co_await pool->setup_fanout_consumer_queue(alerts, base, settings);
            EXPECT_FALSE(refused.ok());
            if (!refused) {
                EXPECT_EQ(common_error_text(refused.error()),
                          "RabbitMQ error: Could not find available queue after " + std::to_string(attempts) +
                              " attempts (base: " + base + ")");
            }
            EXPECT_EQ(log.messages().size(), 2U);
        }
        const std::string first_dlq = first + ".dlq";
        const std::string second_dlq = second + ".dlq";
        co_await drop(*pool, first, first_dlq, second, second_dlq);
        co_return 0;
    }());
}

TEST(RabbitMQConsumerQueue, RefusedCheckAndUnknownExchangeFail)
{
    const std::string base = unique_name("b");
    const std::string locked = alerts + "." + base;
    const std::string unknown = unique_name("x");
    LogCapture log;
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        {
            // An exclusive queue of another connection: the passive check is refused outright.
            auto other = co_await connect_pool();
            auto channel = co_await raw_channel(*other);
            QueueDeclareFlags exclusive;
            exclusive.exclusive = true;
            (void)co_await channel.declare_queue(locked, exclusive);
            auto refused = co_await pool->setup_fanout_consumer_queue(alerts, base, default_settings());
            EXPECT_FALSE(refused.ok());
            if (!refused) {
                const std::string text = common_error_text(refused.error());
                EXPECT_THAT(text, StartsWith("RabbitMQ error: Failed to check queue '" + locked + "': "));
                EXPECT_THAT(text, HasSubstr("RESOURCE_LOCKED"));
            }
        }
        log.clear();
        auto unbound = co_await pool->setup_fanout_consumer_queue(unknown, base, default_settings());
        EXPECT_FALSE(unbound.ok());
        if (!unbound) {
            EXPECT_EQ(common_error_text(unbound.error()),
                      "RabbitMQ error: " + unknown_exchange_message(unknown));
        }
        EXPECT_EQ(log.count("Declared fanout exchange: " + unknown), 1U);
        EXPECT_EQ(log.count("Declared queue: " + unknown + "." + base + " (message TTL: 5000ms)"), 1U);
        auto channel = co_await raw_channel(*pool);
        (void)co_await channel.delete_exchange(unknown);
        const std::string unknown_queue = unknown + "." + base;
        const std::string unknown_dlq = unknown_queue + ".dlq";
        co_await drop(*pool, unknown_queue, unknown_dlq);
        co_return 0;
    }());
}

// --- consuming ---------------------------------------------------------------------------

TEST(RabbitMQConsume, DeliversInOrderAndRejectedMessagesAreDeadLettered)
{
    const std::string base = unique_name("b");
    LogCapture log;
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        auto queue = co_await pool->setup_fanout_consumer_queue(alerts, base, default_settings());
        EXPECT_TRUE(queue.ok());
        auto consumer = co_await consume(*pool, *queue, 10);
        EXPECT_EQ(log.messages().back(), "Started consuming from queue: " + *queue + " (prefetch: 10)");
        auto publisher = co_await raw_channel(*pool);
        const std::string good = "{\"good\":1}";
        const std::string bad = "not json";
        (void)co_await publisher.publish(alerts, no_routing_key, good);
        (void)co_await publisher.publish(alerts, no_routing_key, bad);

        auto one = co_await next_within(consumer, 5s);
        auto two = co_await next_within(consumer, 5s);
        EXPECT_TRUE(one && two);
        if (one && two) {
            EXPECT_EQ(one->body(), good);
            EXPECT_EQ(two->body(), bad);
            EXPECT_TRUE((co_await one->ack()).ok());
            EXPECT_TRUE((co_await two->nack(false)).ok());
        }
        // Give the broker a moment to move the rejected message.
        const std::string dlq = *queue + ".dlq";
        for (int i = 0; i < 50 && co_await waiting(*pool, dlq) == 0; ++i) {
            asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(co_await waiting(*pool, dlq), 1U);
        EXPECT_EQ(co_await waiting(*pool, *queue), 0U);
        co_await drop(*pool, *queue, dlq);
        co_return 0;
    }());
}

TEST(RabbitMQConsume, PrefetchLimitsUnacknowledgedDeliveriesAndAWaitCanBeAbandoned)
{
    const std::string queue = unique_name("q");
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        auto channel = co_await raw_channel(*pool);
        (void)co_await channel.declare_queue(queue);
        const std::vector<std::string> bodies{"1", "2", "3"};
        for (const auto& body : bodies) {
            (void)co_await channel.publish(default_exchange, queue, body);
        }
        auto consumer = co_await consume(*pool, queue, 1);
        auto first = co_await next_within(consumer, 5s);
        EXPECT_TRUE(first.has_value());
        // With one unacknowledged delivery out, the broker sends nothing more; the abandoned
        // wait takes nothing away from the stream.
        EXPECT_FALSE((co_await next_within(consumer, 300ms)).has_value());
        if (first) {
            (void)co_await first->ack();
        }
        auto second = co_await next_within(consumer, 5s);
        EXPECT_TRUE(second && second->body() == "2");
        co_await drop(*pool, queue);
        co_return 0;
    }());
}

// A body up to the consume's limit arrives whole, over as many frames as it takes; one above it
// comes without its body but with its size, and the deliveries after it are read as usual.
TEST(RabbitMQConsume, BodiesAboveTheLimitComeWithTheirSizeOnly)
{
    const std::string queue = unique_name("q");
    // Three frames' worth at the broker's usual frame size of 128 KiB.
    const std::size_t limit = 300000;
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        auto channel = co_await raw_channel(*pool);
        (void)co_await channel.declare_queue(queue);
        const std::vector<std::string> bodies{std::string(limit, 'a'), std::string(limit + 1, 'b'), "after",
                                              std::string()};
        for (const auto& body : bodies) {
            (void)co_await channel.publish(default_exchange, queue, body);
        }
        auto consumer_channel = co_await raw_channel(*pool);
        auto consuming = consumer_channel.consume(queue, "tag", ConsumeFlags{}, AmqpArguments{}, limit);
        auto consumer = co_await std::move(consuming);
        EXPECT_TRUE(consumer.ok());
        if (!consumer) {
            co_return 0;
        }
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            SCOPED_TRACE(i);
            auto delivery = co_await next_within(*consumer, 5s);
            EXPECT_TRUE(delivery.has_value());
            if (!delivery) {
                break;
            }
            const bool dropped = bodies[i].size() > limit;
            EXPECT_EQ(delivery->body_dropped(), dropped);
            EXPECT_EQ(delivery->body_size(), bodies[i].size());
            EXPECT_EQ(delivery->body(), dropped ? std::string() : bodies[i]);
            EXPECT_TRUE((co_await delivery->ack()).ok());
        }
        co_await drop(*pool, queue);
        co_return 0;
    }());
}

// A dispatch runs its handler on the connection's own thread, in order; a held delivery is
// offered again first when the dispatch resumes, a delivery not taken stays in place, a wait
// given up leaves the handler at work, and the end of the stream ends the dispatch.
TEST(RabbitMQConsume, DispatchHoldsResumesAndEndsInOrderOnTheConnectionsThread)
{
    const std::string queue = unique_name("q");
    run([&]() -> asio::awaitable<int> {
        using Kind = DispatchEnd::Kind;
        using namespace asio::experimental::awaitable_operators;
        auto pool = co_await connect_pool();
        auto channel = co_await raw_channel(*pool);
        (void)co_await channel.declare_queue(queue);
        const std::vector<std::string> bodies{"1", "2", "3"};
        for (const auto& body : bodies) {
            (void)co_await channel.publish(default_exchange, queue, body);
        }
        auto consumer = co_await consume(*pool, queue, 10);
        auto handler = std::make_shared<NotingHandler>([](const std::string& body, int times) {
            if (body == "2" && times == 1) {
                return DispatchVerdict::hold;
            }
            if (body == "3" && times == 1) {
                return DispatchVerdict::stop;
            }
            return DispatchVerdict::done;
        });
        EXPECT_EQ((co_await consumer.dispatch(handler)).kind, Kind::held);
        EXPECT_EQ((co_await consumer.dispatch(handler)).kind, Kind::stopped);
        // Given up, the wait leaves the dispatch running: "3" is offered again and taken.
        asio::steady_timer timer(co_await asio::this_coro::executor, 500ms);
        auto raced = co_await (consumer.dispatch(handler) || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(raced.index(), 1U);
        const auto offers = handler->offers();
        EXPECT_THAT(bodies_of(offers), ElementsAre("1", "2", "2", "3", "3"));
        if (offers.size() == 5) {
            EXPECT_EQ(offers[1].tag, offers[2].tag);
            EXPECT_EQ(offers[3].tag, offers[4].tag);
            for (const auto& offer : offers) {
                EXPECT_EQ(offer.thread, offers[0].thread);
            }
            EXPECT_NE(offers[0].thread, std::this_thread::get_id());
        }
        EXPECT_EQ(co_await waiting(*pool, queue), 0U);
        (void)co_await channel.delete_queue(queue);
        // The broker cancels the consumer: the dispatch ends, and says so again when asked.
        EXPECT_EQ((co_await consumer.dispatch(handler)).kind, Kind::ended);
        EXPECT_EQ((co_await consumer.dispatch(handler)).kind, Kind::ended);
        EXPECT_EQ(handler->offers().size(), 5U);
        co_return 0;
    }());
}

// Deliveries that arrived before their channel closed are not offered: they can no longer be
// acknowledged, and the broker hands them out again.
TEST(RabbitMQConsume, DispatchOffersNothingOfAClosedChannelAndReportsTheClose)
{
    const std::string queue = unique_name("q");
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        auto channel = co_await raw_channel(*pool);
        (void)co_await channel.declare_queue(queue);
        const std::vector<std::string> bodies{"1", "2", "3"};
        for (const auto& body : bodies) {
            (void)co_await channel.publish(default_exchange, queue, body);
        }
        auto consumer = co_await consume(*pool, queue, 10);
        auto handler =
            std::make_shared<NotingHandler>([](const std::string&, int) { return DispatchVerdict::hold; });
        EXPECT_EQ((co_await consumer.dispatch(handler)).kind, DispatchEnd::Kind::held);
        // A refusal on the consumer's own channel makes the broker close it.
        QueueDeclareFlags passive;
        passive.passive = true;
        (void)co_await consumer.channel().declare_queue(unique_name("missing"), passive);
        auto end = co_await consumer.dispatch(handler);
        EXPECT_EQ(end.kind, DispatchEnd::Kind::failed);
        EXPECT_TRUE(end.error && end.error->message().find("NOT_FOUND") != std::string::npos);
        EXPECT_THAT(bodies_of(handler->offers()), ElementsAre("1"));
        for (int i = 0; i < 50 && co_await waiting(*pool, queue) < 3; ++i) {
            asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(co_await waiting(*pool, queue), 3U);
        co_await drop(*pool, queue);
        co_return 0;
    }());
}

TEST(RabbitMQConsume, DeletedQueueEndsTheStreamAndFailuresAreNamed)
{
    const std::string queue = unique_name("q");
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        auto channel = co_await raw_channel(*pool);
        (void)co_await channel.declare_queue(queue);
        auto consumer = co_await consume(*pool, queue, 10);
        (void)co_await channel.delete_queue(queue);
        // The broker cancels the consumer; the stream ends instead of going silent.
        auto end = co_await consumer.next();
        EXPECT_FALSE(end.has_value());

        const std::string tag = "t";
        auto fresh = co_await raw_channel(*pool);
        auto missing = co_await pool->start_consuming(fresh, queue, tag, 10);
        EXPECT_FALSE(missing.ok());
        if (!missing) {
            const std::string text = common_error_text(missing.error());
            EXPECT_THAT(text, StartsWith("RabbitMQ error: Failed to start consuming: "));
            EXPECT_THAT(text, HasSubstr("NOT_FOUND - no queue"));
        }
        // That refusal closed the channel: the next use fails before anything is sent.
        auto closed = co_await raw_channel(*pool);
        QueueDeclareFlags passive;
        passive.passive = true;
        (void)co_await closed.declare_queue(queue, passive);
        EXPECT_FALSE(closed.is_open());
        auto on_closed = co_await pool->start_consuming(closed, queue, tag, 10);
        EXPECT_FALSE(on_closed.ok());
        if (!on_closed) {
            EXPECT_EQ(common_error_text(on_closed.error()),
                      "RabbitMQ error: Failed to set QoS: the channel is not open");
        }
        co_return 0;
    }());
}

} // namespace
} // namespace quorvalin_common
