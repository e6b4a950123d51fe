#pragma once
// A client handle for tests, over a worker that is stepped by hand: drain()
// takes what the connection thread would have taken, in order, and frees the
// handle's room for it as the session would.
#include <memory>
#include <vector>

#include "mqtt/client.hpp"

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
    struct Taker final : DeviceHandler<ClientCommand> {
        std::vector<Request> taken;
        void on_command(ClientCommand c) override { taken.push_back(std::move(c.request)); }
    };
    Taker taker_;
    DeviceWorker<ClientCommand> worker_;

public:
    std::shared_ptr<ClientHandle> handle;
};

}  // namespace tavik::mqtt::testing
