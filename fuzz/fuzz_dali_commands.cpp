// The DALI command leaves as writers of the model set them: any JSON value
// through every leaf's check, as the gear and input settings, and as the
// values the maintenance commands read back (groups, scenes, gear and
// instance configuration) while they drive a virtual bus.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "dali/console.hpp"
#include "dali/model_binding.hpp"
#include "dali/runtime.hpp"
#include "dali/test_support.hpp"
#include "json/json.hpp"
#include "loggers/logger.hpp"

using namespace tavik::dali;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        set_dali_print_sink([](std::string_view) {});
        tavik::install_global_logger(std::make_shared<const tavik::Logger>(std::vector<tavik::LogSink>{}));
        return true;
    }();
    (void)once;
    auto parsed = tavik::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    const nlohmann::json& value = *parsed;

    for (int leaf = 0; leaf <= static_cast<int>(Leaf::Power); ++leaf)
        for (bool own : {false, true}) (void)dali_command_for(static_cast<Leaf>(leaf), {1, 4, 1}, value, own);
    (void)dali_address_list(value);
    (void)dali_value_as_u64(value);

    tavik::FakeDeviceEnv fake;
    fake.model = {
        {"/dali/conf/ch1/gear", value},
        {"/dali/conf/ch1/input", value},
        {"/dali/conf/ch1/input/5", value.is_object() ? value : nlohmann::json::object()},
        {"/dali/conf/ch1/gear/4", value},
        {"/dali/status/ch1/gear/4/groups", value},
        {"/dali/status/ch1/gear/4/scenes", value},
        {"/dali/status/ch1/gear/4/gearConfig", value},
        {"/dali/status/ch1/input/5/instanceConfig", value},
    };
    const tavik::DeviceEnv env = fake.env();
    testing::VirtualBus vbus;
    vbus.gear[0][4].answers = {{0x99, 6}, {0xC0, 0x05}, {0xC1, 0x80}};
    for (uint8_t n = 0; n < 16; ++n) vbus.gear[0][4].answers[static_cast<uint8_t>(0xB0 + n)] = n;
    vbus.inputs[0][5].answers = {{0x35, 2}};
    DaliBusCounters counters;
    RuntimeDeps deps{vbus.bus(counters), env, []() -> tavik::Status { return {}; }, {}};
    std::vector<DaliChannel> channels{{1, true, false, dali_read_gear_list(env, 1, env.now())}, {2, false, false, {}}};
    DaliRuntime runtime(std::move(channels), std::move(deps));
    runtime.execute(queued::WriteGroups{1, 4});
    runtime.execute(queued::WriteScenes{1, 4});
    runtime.execute(queued::WriteGearConfig{1, 4});
    runtime.execute(queued::WriteInstanceConfig{1, 5, 0});
    runtime.execute(queued::SetGearAddress{1, 4, 9});
    return 0;
}
