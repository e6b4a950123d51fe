/*
 * Turns the MQTT settings object into the mappings the client works with, in two passes. Reading
 * converts the JSON to records, then decodes the values that may take several shapes (subscribe
 * modes and group paths), and fails as a whole on the first that does not fit. Normalising works
 * on that result and drops or corrects single entries, logging what it drops. The order matters:
 * normalising looks only at the decoded fields, so a config that skipped the reading would have
 * groups without paths and each subscription in JSON mode. The broker record passes through
 * unchanged; whether its values can be used is a separate check.
 */
#include "mqtt/settings.hpp"

#include <fmt/format.h>

#include "loggers/logger.hpp"

namespace tavik::mqtt {

namespace {

void log_mqtt(std::string message, std::optional<std::string> detail = std::nullopt) {
    auto record = LogRecord::make(LogSource::Mqtt, std::move(message));
    if (detail) record.with_detail(std::move(*detail));
    global_logger()->log(record);
}

// The object under "scalar". `parse` must be given: an empty object fails with "missing field
// `parse`" in spite of the initialiser here.
struct ScalarModeConf {
    ScalarType parse = ScalarType::String;
};
constexpr auto json_record(const ScalarModeConf*) {
    return json::record("Scalar", json::field<&ScalarModeConf::parse>("parse"));
}

// Used for the unknown-variant message only. decode_mode compares with its own literals, so a new
// mode has to be added in both places.
constexpr const char* kModeNames[] = {"json", "binary_hex", "scalar"};

// A string is a mode name without content, a one-key object a name with content. "json" and
// {"json": null} give the same mode; {"scalar": {"parse": "f64"}} gives Scalar with F64.
Result<SubscribeMode> decode_mode(const json::Value& v) {
    const json::Value* content = nullptr;
    std::string name;
    if (v.is_string()) {
        name = v.get<std::string>();
    } else if (v.is_object() && v.size() == 1) {
        name = v.begin().key();
        // Points into `v`, so null means the plain-string form, while a JSON null in the object
        // form is a non-null pointer.
        content = &v.begin().value();
    } else {
        return err(json::msg_invalid_type(json::describe(v), json::Expected{"enum SubscribeMode"}));
    }
    if (name == "json" || name == "binary_hex") {
        // These modes take no options: null counts as none, anything else is refused, even an
        // empty object.
        if (content && !content->is_null())
            return err(json::msg_invalid_type(json::describe(*content), json::Expected{"unit variant"}));
        return SubscribeMode{name == "json" ? SubscribeMode::Kind::Json : SubscribeMode::Kind::BinaryHex,
                             ScalarType::String};
    }
    if (name == "scalar") {
        // A bare "scalar" does not say which type to parse, and no type is assumed for it.
        if (!content)
            return err(json::msg_invalid_type("unit variant", json::Expected{"struct variant SubscribeMode::Scalar"}));
        auto inner = json::from_value<ScalarModeConf>(*content);
        if (!inner) return err(inner.error());
        return SubscribeMode{SubscribeMode::Kind::Scalar, inner->parse};
    }
    return err(json::msg_unknown_variant(name, kModeNames, std::size(kModeNames)));
}

// The two forms stay distinguishable by their key: "/p" gives no key at all, {"path": "/p"} and
// {"path": "/p", "key": null} give an empty one. group_path logs the fallback to the path only for
// the second kind.
Result<GroupPathRaw> decode_group_path(const json::Value& v) {
    if (v.is_string()) return GroupPathRaw{v.get<std::string>(), std::nullopt};
    if (v.is_object()) {
        auto path = v.find("path");
        auto key = v.find("key");
        // A key of another type, such as a number, makes the whole entry unreadable instead of
        // being ignored.
        const bool key_ok = key == v.end() || key->is_null() || key->is_string();
        if (path != v.end() && path->is_string() && key_ok) {
            GroupPathRaw out{path->get<std::string>(), std::string()};
            if (key != v.end() && key->is_string()) out.key = key->get<std::string>();
            return out;
        }
    }
    return err(std::string("data did not match any variant of untagged enum GroupPathRaw"));
}

bool has_wildcard(std::string_view topic) { return topic.find_first_of("+#") != std::string_view::npos; }

}  // namespace


std::uint8_t normalise_qos(std::uint8_t qos) { return qos == 0 || qos == 2 ? qos : 1; }

Result<MqttConfig> read_mqtt_config(const json::Value& value) {
    auto config = json::from_value<MqttConfig>(value);
    if (!config) return config;
    if (config->subscribe) {
        for (auto& m : *config->subscribe) {
            auto mode = decode_mode(m.mode);
            if (!mode) return err(mode.error());
            m.decoded_mode = *mode;
        }
    }
    if (config->groups) {
        for (auto& g : *config->groups) {
            for (const auto& p : g.paths) {
                auto path = decode_group_path(p);
                if (!path) return err(path.error());
                // The JSON record does not declare decoded_paths, so it starts empty and ends up
                // in the order of `paths`.
                g.decoded_paths.push_back(std::move(*path));
            }
        }
    }
    return config;
}

namespace {

// Each check below drops the one mapping, group or path it finds wanting, logs
// why, and leaves the rest of the settings as they are.

// The model path of a mapping that names both a path and a topic.
std::optional<std::string_view> mapping_path(const std::string& model_path, const std::string& topic,
                                             const char* no_path, const char* no_topic) {
    const auto path = trim_space(model_path);
    if (path.empty()) {
        log_mqtt(no_path);
        return std::nullopt;
    }
    // The topic is trimmed for this test only and is kept as written. With both values blank, just
    // the path is logged.
    if (trim_space(topic).empty()) {
        log_mqtt(no_topic);
        return std::nullopt;
    }
    return path;
}

std::optional<PublishMapping> publish_mapping(const PublishMappingConfig& m) {
    const auto path = mapping_path(m.model_path, m.topic, "MQTT publish mapping modelPath is empty",
                                   "MQTT publish mapping missing topic");
    if (!path) return std::nullopt;
    return PublishMapping{std::string(*path), m.topic, m.format, m.retain, normalise_qos(m.qos)};
}

// `taken` holds the topics already mapped: the first mapping of a topic wins.
std::optional<SubscribeMapping> subscribe_mapping(const SubscribeMappingConfig& m,
                                                  const std::map<std::string, SubscribeMapping>& taken) {
    const auto path = mapping_path(m.model_path, m.topic, "MQTT subscribe mapping modelPath is empty",
                                   "MQTT subscribe mapping missing topic");
    if (!path) return std::nullopt;
    if (has_wildcard(m.topic)) {
        log_mqtt("MQTT wildcard subscriptions not supported", fmt::format("topic={}", m.topic));
        return std::nullopt;
    }
    // Compares topics as written, so "s/1" and "s/1 " are two topics. A mapping dropped earlier is
    // not in `taken` and does not block a later one.
    if (taken.contains(m.topic)) {
        log_mqtt("MQTT subscribe topic duplicated", fmt::format("topic={}", m.topic));
        return std::nullopt;
    }
    return SubscribeMapping{m.topic, std::string(*path), m.decoded_mode, m.force, normalise_qos(m.qos)};
}

// A path without a key publishes under the path itself.
std::optional<GroupPath> group_path(const GroupPathRaw& raw) {
    const auto path = trim_space(raw.path);
    if (path.empty()) {
        log_mqtt("MQTT group path is empty");
        return std::nullopt;
    }
    // The plain-string form asks for the path as its key, so nothing is logged.
    if (!raw.key) return GroupPath{std::string(path), std::string(path)};
    auto key = trim_space(*raw.key);
    if (key.empty()) {
        log_mqtt("MQTT group key is empty; using full path", fmt::format("path={}", path));
        key = path;
    }
    return GroupPath{std::string(path), std::string(key)};
}

// The time stamp goes out under the key "ts": a path that already uses it keeps
// it, and the group goes without its time stamp.
void drop_clashing_ts(GroupMapping& group) {
    if (!group.include_ts) return;
    for (const auto& p : group.paths) {
        // The keys are already trimmed here, and case counts: " ts " in the settings clashes, "TS"
        // does not.
        if (p.key == "ts") {
            log_mqtt("MQTT group key 'ts' conflicts with include_ts; disabling include_ts",
                     fmt::format("topic={}", group.topic));
            group.include_ts = false;
            return;
        }
    }
}

std::optional<GroupMapping> group_mapping(const GroupConfig& g) {
    if (g.interval_sec == 0) {
        log_mqtt("MQTT group intervalSec must be > 0");
        return std::nullopt;
    }
    if (trim_space(g.topic).empty()) {
        log_mqtt("MQTT group missing topic");
        return std::nullopt;
    }
    if (g.format == PayloadFormat::Scalar) {
        log_mqtt("MQTT group format must be json");
        return std::nullopt;
    }
    // An interval too large for milliseconds is held at the maximum; a wrapped product could come
    // out as a very short one.
    GroupMapping group{saturating_ms(g.interval_sec), g.topic, {}, g.retain, g.include_ts, normalise_qos(g.qos)};
    // Bad paths fall out one by one. The group stays even if none is left.
    for (const auto& raw : g.decoded_paths) {
        if (auto path = group_path(raw)) group.paths.push_back(std::move(*path));
    }
    // Has to come after the loop, since it searches the final keys, including those taken from a
    // path.
    drop_clashing_ts(group);
    return group;
}

}  // namespace

MqttSettings normalise_mqtt_settings(MqttConfig config) {
    MqttSettings out;
    out.broker = std::move(config.broker);
    for (const auto& m : config.publish.value_or(std::vector<PublishMappingConfig>{})) {
        if (auto mapping = publish_mapping(m)) out.publish.push_back(std::move(*mapping));
    }
    for (const auto& m : config.subscribe.value_or(std::vector<SubscribeMappingConfig>{})) {
        // The map being filled is also the list of topics taken, so the entries must be handled in
        // the order of the settings for the first one to win.
        if (auto mapping = subscribe_mapping(m, out.subscribe)) out.subscribe.emplace(m.topic, std::move(*mapping));
    }
    for (const auto& g : config.groups.value_or(std::vector<GroupConfig>{})) {
        if (auto group = group_mapping(g)) out.groups.push_back(std::move(*group));
    }
    return out;
}

Status check_broker_usable(const BrokerConfig& broker) {
    // Only a leading space character is refused: "c tl " and an id that begins with a tab pass.
    if (broker.client_id.empty() || broker.client_id.front() == ' ')
        return err(fmt::format("clientId \"{}\" cannot be used: it must not be empty or begin with a space",
                               broker.client_id));
    // The record holds 64 bits, so 65536 reads without error and is refused only here.
    if (broker.keepalive_sec < 5 || broker.keepalive_sec > 65535)
        return err(fmt::format("keepaliveSec {} cannot be used: allowed 5..65535", broker.keepalive_sec));
    return {};
}

}  // namespace tavik::mqtt
