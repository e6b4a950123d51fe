#include "mqtt/start.hpp"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include <chronel/chronel.hpp>
#include <statra/store.hpp>

#include "mqtt/connection.hpp"
#include "mqtt/publish.hpp"

namespace tavik::mqtt {

namespace {

std::mutex g_shared_mu;
std::shared_ptr<MqttShared> g_shared;  // set once, never cleared

}  // namespace

Status mqtt_start() {
    auto raw = statra::store_get("/mqtt/config");
    if (!raw) return {};  // MQTT is off
    auto config = read_mqtt_config(*raw);
    if (!config) return err(fmt::format("Failed to parse MQTT config: {}", config.error()));
    if (!config->broker.enabled) return {};
    const auto mark_disconnected = [] {
        (void)statra::store_set("/mqtt/status/connected", false, false, statra::ChangeOrigin::system());
    };
    if (auto usable = check_broker_usable(config->broker); !usable) {
        // Configured but never able to connect: it reads as disconnected, not as off.
        mark_disconnected();
        return usable;
    }

    auto shared = std::make_shared<MqttShared>(normalise_mqtt_settings(std::move(*config)));
    {
        std::lock_guard lock(g_shared_mu);
        if (g_shared) return {};
        g_shared = shared;
    }

    mark_disconnected();

    // The connection and its worker live as long as the process: never stopped, never freed.
    auto connection = std::make_unique<Connection>(shared);
    auto worker = std::make_unique<DeviceWorker<MqttCommand>>(
        *connection,
        DeviceWorker<MqttCommand>::Options{.name = "mqtt", .capacity = mqtt_queue_capacity(shared->settings)});
    shared->inbox.emplace(worker->poster());
    // The flush timer's state belongs to "mqtt", whose thread starts below.
    shared->flush_origin = chronel::clock_ms();
    shared->flush_timer = true;

    for (const auto& mapping : shared->settings.publish) {
        const PublishMapping* m = &mapping;  // settings are never changed after start
        statra::store_subscribe(mapping.model_path,
                                [shared, m](const std::string&, const statra::Value&, const statra::Value& value,
                                            const statra::ChangeOrigin&,
                                            const statra::Context&) { mqtt_publish_change(*shared, *m, value); });
    }
    for (std::size_t i = 0; i < shared->settings.groups.size(); ++i) {
        chronel::add_timer(shared->settings.groups[i].interval_ms, true,
                           [shared, i](chronel::TimerId, const chronel::TimerContext&) {
                               mqtt_group_publish_tick(*shared, i);
                           });
    }
    if (!shared->settings.subscribe.empty()) {
        const std::uint64_t period = saturating_ms(shared->settings.broker.resubscribe_interval_sec);
        if (period != 0)
            chronel::add_timer(period, true, [shared](chronel::TimerId, const chronel::TimerContext&) {
                mqtt_resubscribe_tick(*shared);
            });
    }

    if (auto started = worker->start(); !started)
        return err(fmt::format("failed to spawn mqtt thread: {}", started.error()));
    (void)connection.release();
    (void)worker.release();
    return {};
}

}  // namespace tavik::mqtt
