#pragma once
// MQTT settings: the records read from "/mqtt/config" and the checks that turn
// them into the normalised mappings the client works with. Read once at start.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "common/text.hpp"
#include "json/record.hpp"

namespace tavik::mqtt {

enum class PayloadFormat : std::uint8_t { Scalar, Json };
constexpr auto json_enum(const PayloadFormat*) { return json::enumeration("scalar", "json"); }

enum class ScalarType : std::uint8_t { Bool, I64, F64, String };
constexpr auto json_enum(const ScalarType*) { return json::enumeration("bool", "i64", "f64", "string"); }

// How a subscribed payload is decoded.
struct SubscribeMode {
    enum class Kind : std::uint8_t { Json, BinaryHex, Scalar };
    Kind kind = Kind::Json;
    ScalarType parse = ScalarType::String;  // Scalar only
    friend bool operator==(const SubscribeMode&, const SubscribeMode&) = default;
};

struct AuthNone {};
struct AuthUserpass {
    std::string username;
    std::string password;
};
struct AuthConfig : std::variant<AuthNone, AuthUserpass> {
    using variant::variant;
};

struct TlsConfig {
    bool enabled = false;
    std::optional<std::string> ca_pem;
    std::optional<std::string> cert_pem;
    std::optional<std::string> key_pem;
};

struct LwtConfig {
    std::string topic;
    std::string payload;
    std::uint8_t qos = 1;
    bool retain = false;
};

struct BrokerConfig {
    bool enabled = false;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string client_id;
    std::optional<std::string> protocol;
    std::uint64_t keepalive_sec = 60;
    bool clean_session = false;
    bool debug = false;
    std::optional<AuthConfig> auth;
    std::optional<TlsConfig> tls;
    std::optional<LwtConfig> lwt;
    std::uint64_t resubscribe_interval_sec = 21600;

    bool tls_enabled() const { return tls && tls->enabled; }
    std::uint16_t effective_port() const { return port ? *port : (tls_enabled() ? 8883 : 1883); }
};

struct PublishMappingConfig {
    std::string model_path;
    std::string topic;
    std::uint8_t qos = 1;
    bool retain = false;
    PayloadFormat format = PayloadFormat::Json;
};

struct SubscribeMappingConfig {
    std::string topic;
    std::uint8_t qos = 1;
    std::string model_path;
    json::Value mode;  // a string or a one-key object: decoded by read_mqtt_config
    bool force = false;
    SubscribeMode decoded_mode;
};

struct GroupPathRaw {
    std::string path;
    std::optional<std::string> key;  // none for the plain-string form; "" for a mapping without key
};

struct GroupConfig {
    std::uint64_t interval_sec = 0;
    std::string topic;
    std::uint8_t qos = 1;
    bool retain = false;
    PayloadFormat format = PayloadFormat::Json;
    std::vector<json::Value> paths;  // strings or {path, key}: decoded by read_mqtt_config
    bool include_ts = false;
    std::vector<GroupPathRaw> decoded_paths;
};

struct MqttConfig {
    BrokerConfig broker;
    std::optional<std::vector<PublishMappingConfig>> publish;
    std::optional<std::vector<SubscribeMappingConfig>> subscribe;
    std::optional<std::vector<GroupConfig>> groups;
};

// MQTT QoS after the rule for every `qos` key: 0 and 2 as written, anything
// else at least once.
std::uint8_t normalise_qos(std::uint8_t qos);

struct PublishMapping {
    std::string model_path;
    std::string topic;
    PayloadFormat format = PayloadFormat::Json;
    bool retain = false;
    std::uint8_t qos = 1;
};

struct SubscribeMapping {
    std::string topic;
    std::string model_path;
    SubscribeMode mode;
    bool force = false;
    std::uint8_t qos = 1;
};

struct GroupPath {
    std::string path;
    std::string key;
};

struct GroupMapping {
    std::uint64_t interval_ms = 0;
    std::string topic;
    std::vector<GroupPath> paths;
    bool retain = false;
    bool include_ts = false;
    std::uint8_t qos = 1;
};

struct MqttSettings {
    BrokerConfig broker;
    std::vector<PublishMapping> publish;
    std::map<std::string, SubscribeMapping> subscribe;  // keyed by the topic as written
    std::vector<GroupMapping> groups;
};

// The settings object read as records, with the reader's message on failure.
Result<MqttConfig> read_mqtt_config(const json::Value& value);

// Drops (and logs with the MQTT source) every mapping, group or group path
// that fails its check; never fails as a whole.
MqttSettings normalise_mqtt_settings(MqttConfig config);

// Client id and keep-alive that the client can use: the id neither empty nor
// starting with a space, the keep-alive 5..65535 s (the field is 16 bits).
Status check_broker_usable(const BrokerConfig& broker);

// a × 1000, held at the largest value instead of overflowing.
constexpr std::uint64_t saturating_ms(std::uint64_t secs) {
    return secs > UINT64_MAX / 1000 ? UINT64_MAX : secs * 1000;
}

// --- record declarations ------------------------------------------------------

constexpr auto json_record(const AuthNone*) { return json::record("None"); }
constexpr auto json_record(const AuthUserpass*) {
    return json::record("Userpass", json::field<&AuthUserpass::username>("username"),
                        json::field<&AuthUserpass::password>("password"));
}
constexpr auto json_tagged(const AuthConfig*) {
    return json::tagged<AuthConfig>("AuthConfig", "type", {{"none", "None"}, {"userpass", "Userpass"}});
}

constexpr auto json_record(const TlsConfig*) {
    using R = TlsConfig;
    return json::record("TlsConfig", json::field<&R::enabled>("enabled", json::kNullDefault),
                        json::field<&R::ca_pem>("caPem"), json::field<&R::cert_pem>("certPem"),
                        json::field<&R::key_pem>("keyPem"));
}

constexpr auto json_record(const LwtConfig*) {
    using R = LwtConfig;
    return json::record("LwtConfig", json::field<&R::topic>("topic"), json::field<&R::payload>("payload"),
                        json::field<&R::qos>("qos", json::kNullDefault),
                        json::field<&R::retain>("retain", json::kNullDefault));
}

constexpr auto json_record(const BrokerConfig*) {
    using R = BrokerConfig;
    return json::record("BrokerConfig", json::field<&R::enabled>("enabled"), json::field<&R::host>("host"),
                        json::field<&R::port>("port"), json::field<&R::client_id>("clientId"),
                        json::field<&R::protocol>("protocol"),
                        json::field<&R::keepalive_sec>("keepaliveSec", json::kNullDefault),
                        json::field<&R::clean_session>("cleanSession", json::kNullDefault),
                        json::field<&R::debug>("debug", json::kNullDefault), json::field<&R::auth>("auth"),
                        json::field<&R::tls>("tls"), json::field<&R::lwt>("lwt"),
                        json::field<&R::resubscribe_interval_sec>("resubscribeIntervalSec", json::kNullDefault));
}

constexpr auto json_record(const PublishMappingConfig*) {
    using R = PublishMappingConfig;
    return json::record("PublishMappingConfig", json::field<&R::model_path>("modelPath"),
                        json::field<&R::topic>("topic"), json::field<&R::qos>("qos", json::kNullDefault),
                        json::field<&R::retain>("retain", json::kNullDefault), json::field<&R::format>("format"));
}

constexpr auto json_record(const SubscribeMappingConfig*) {
    using R = SubscribeMappingConfig;
    return json::record("SubscribeMappingConfig", json::field<&R::topic>("topic"),
                        json::field<&R::qos>("qos", json::kNullDefault), json::field<&R::model_path>("modelPath"),
                        json::field<&R::mode>("mode"), json::field<&R::force>("force", json::kNullDefault));
}

constexpr auto json_record(const GroupConfig*) {
    using R = GroupConfig;
    return json::record("Group", json::field<&R::interval_sec>("intervalSec"), json::field<&R::topic>("topic"),
                        json::field<&R::qos>("qos", json::kNullDefault),
                        json::field<&R::retain>("retain", json::kNullDefault), json::field<&R::format>("format"),
                        json::field<&R::paths>("paths"),
                        json::field<&R::include_ts>("includeTs", json::kNullDefault));
}

constexpr auto json_record(const MqttConfig*) {
    using R = MqttConfig;
    return json::record("MqttConfig", json::field<&R::broker>("broker"), json::field<&R::publish>("publish"),
                        json::field<&R::subscribe>("subscribe"), json::field<&R::groups>("groups"));
}

}  // namespace tavik::mqtt
