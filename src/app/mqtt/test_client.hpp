#pragma once
// A client handle for tests, over a worker that is stepped by hand: drain()
// takes what the connection thread would have taken, in order, and frees the
// handle's room for it as the session would.
//
// TestSink stands in for the ready session taking due publishes.
//
// TestOwner stands in for the thread "mqtt" on the publishing side: step()
// takes what the model callbacks and timers posted into the pending table, on
// the calling thread, which then owns the table.
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mqtt/client.hpp"
#include "mqtt/connection.hpp"
#include "mqtt/publish.hpp"

namespace tavik::mqtt::testing {

class TestClient {
public:
    explicit TestClient(std::size_t capacity)
        : worker_(taker_, {.name = "mqtt-test", .capacity = capacity}),
          handle(std::make_shared<ClientHandle>(worker_.poster(), 1, capacity)) {}

    std::vector<Request> drain() {
        worker_.step(false);
        std::vector<Request> out = std::move(taker_.taken);
        taker_.taken.clear();
        for (std::size_t i = 0; i < out.size(); ++i) handle->release();
        return out;
    }

private:
    struct Taker final : DeviceHandler<MqttCommand> {
        std::vector<Request> taken;
        void on_command(MqttCommand c) override { taken.push_back(std::move(std::get<ClientCommand>(c).request)); }
    };
    Taker taker_;
    DeviceWorker<MqttCommand> worker_;

public:
    std::shared_ptr<ClientHandle> handle;
};

class TestSink final : public PublishSink {
public:
    struct Taken {
        std::string topic;
        std::string payload;
        std::uint8_t qos;
        bool retain;
    };
    // Publishes it takes before it is full.
    std::size_t room = 0;
    std::vector<Taken> taken;

    // What a drain with `n` places hands over.
    std::vector<Taken> drain(MqttShared& shared, std::size_t n) {
        room = n;
        taken.clear();
        mqtt_drain_pending(shared, *this);
        return std::move(taken);
    }
    bool has_room(std::uint8_t) override { return room > 0; }
    void publish(std::string_view topic, std::string_view payload, std::uint8_t qos, bool retain) override {
        --room;
        taken.push_back({std::string(topic), std::string(payload), qos, retain});
    }
};

class TestOwner {
public:
    explicit TestOwner(MqttShared& shared)
        : owner_(shared), worker_(owner_, {.name = "mqtt-owner", .capacity = mqtt_queue_capacity(shared.settings)}) {
        shared.inbox.emplace(worker_.poster());
    }
    void step() { worker_.step(false); }

private:
    struct Owner final : DeviceHandler<MqttCommand> {
        explicit Owner(MqttShared& s) : shared(s) {}
        MqttShared& shared;
        void on_command(MqttCommand c) override {
            mqtt_run_publisher(shared, std::get<PublisherCommand>(std::move(c)));
        }
    };
    Owner owner_;
    DeviceWorker<MqttCommand> worker_;
};

}  // namespace tavik::mqtt::testing
