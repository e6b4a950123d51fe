/*
 * Drives the register image mostly from the outside: request PDUs written as hex go through
 * tcp_server_answer, and the encoded answers are compared byte by byte. The fixture builds one
 * register map, feeds model changes in as JSON text and replaces the model with a writer that
 * records each pending write and returns a code chosen by the test. The last two tests need no
 * fixture and check how overlapping entries are resolved and how settings are parsed.
 */
#include "modbus_tcp_server/register_image.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "test_support/hex.hpp"
#include "test_support/log_capture.hpp"
#include "modbus_tcp_server/request_handler.hpp"

namespace tavik::modbus {
namespace {

using test_support::hex;
constexpr auto H = ServerRegisterType::HoldingRegister;
constexpr auto I = ServerRegisterType::InputRegister;

ModbusRegisterConf map(const char* path, uint16_t addr, ServerRegisterType t, DataType d, bool force = false) {
    return ModbusRegisterConf{path, addr, t, d, force};
}

// Each test gets a new state in which no register has a value yet, so a read is busy until event()
// or a client write has filled the cells it touches.
struct Fixture : ::testing::Test {
    ModbusServerState state;
    std::vector<PendingWrite> written;
    uint8_t writer_answer = 0;
    // Captures this and reads writer_answer at call time, so a test can change the code between
    // two requests.
    ModelWriter writer = [this](const PendingWrite& w) {
        written.push_back(w);
        return writer_answer;
    };
    void SetUp() override {
        // Drops records left by earlier tests, since the capture is shared and has() could
        // otherwise match an old one.
        test_support::LogCapture::get().take();
        build_server_state(state, {
                                      map("/u16", 100, H, DataType::UInt16),
                                      map("/u32", 10, H, DataType::UInt32),
                                      map("/b", 20, H, DataType::Bool, true),
                                      map("/f", 30, I, DataType::Float),
                                      map("/hex", 40, H, DataType::Hex),
                                      map("/wrap", 65535, H, DataType::UInt32),
                                      map("/in", 100, I, DataType::Int16),
                                  });
    }
    void event(const char* path, const char* json_text) {
        // The parse result is dereferenced unchecked, so the text has to be valid JSON; a string
        // value needs its own inner quotes.
        tcp_server_model_event(path, *json::parse(json_text), state);
    }
    std::vector<uint8_t> answer(const char* pdu_hex) {
        ServerAnswer a = tcp_server_answer(state, hex(pdu_hex), writer);
        // An empty vector stands for no response at all, which differs from an exception answer of
        // two bytes.
        if (!a.response) return {};
        return encode_response_pdu(*a.response);
    }
};

TEST_F(Fixture, ReadsAnswerFromTheImageOnly) {
    auto& logs = test_support::LogCapture::get();
    // Not known yet: busy, even though the model may hold a value.
    EXPECT_EQ(answer("03 00 64 00 01"), hex("83 06"));
    EXPECT_TRUE(logs.has("Register value not ready (server busy)", "path=/u16 addr=100 cnt=1"));
    event("/u16", "1234");
    // 1234 is 0x04D2, preceded by the byte count 2.
    EXPECT_EQ(answer("03 00 64 00 01"), hex("03 02 04 D2"));
    // Register 100 is known but 101 has no cell, so the whole read is refused instead of answering
    // with the first value.
    EXPECT_EQ(answer("03 00 64 00 02"), hex("83 02"));
    EXPECT_TRUE(logs.has("Client requested illegal register address", "addr=101 cnt=2"));
    // The input table is separate: same address, other mapping.
    EXPECT_EQ(answer("04 00 64 00 01"), hex("84 06"));
    event("/in", "-2");
    // -2 as a 16-bit two's complement word is 0xFFFE.
    EXPECT_EQ(answer("04 00 64 00 01"), hex("04 02 FF FE"));
    event("/u32", "70000");
    // 70000 is 1 * 65536 + 4464, so the high word 0x0001 comes first and 0x1170 follows.
    EXPECT_EQ(answer("03 00 0A 00 02"), hex("03 04 00 01 11 70"));
    event("/f", "1.5");
    // 1.5 is 0x3FC00000 as a 32-bit IEEE float, again with the high word at the lower address.
    EXPECT_EQ(answer("04 00 1E 00 02"), hex("04 04 3F C0 00 00"));
    // Quantity 0 answers an empty list.
    EXPECT_EQ(answer("03 00 64 00 00"), hex("03 00"));
    // Addresses wrap.
    event("/wrap", "65537");
    // 65537 is 0x00010001, so registers 65535 and 0 both hold 1 and one read crosses the end of
    // the address space.
    EXPECT_EQ(answer("03 FF FF 00 02"), hex("03 04 00 01 00 01"));
}

TEST_F(Fixture, RefusedModelValuesKeepTheRegisters) {
    event("/u16", "5");
    event("/u16", "70000");
    event("/u16", "\"7\"");
    event("/u16", "true");
    // The first value, 5, survives all three refusals: 70000 exceeds 16 bits, and neither a
    // numeric string nor a boolean is taken as a number.
    EXPECT_EQ(answer("03 00 64 00 01"), hex("03 02 00 05"));
    event("/unmapped", "1");  // not a mapping: nothing happens
}

TEST_F(Fixture, WritesCheckTheWholeRangeFirst) {
    auto& logs = test_support::LogCapture::get();
    // Makes both words known, 0 and 1, so that a partly applied write would show in the read
    // below.
    event("/u32", "1");
    // 10..12 where 12 is unmapped: nothing is written, the image keeps its values.
    EXPECT_EQ(answer("10 00 0A 00 03 06 00 02 00 03 00 04"), hex("90 02"));
    EXPECT_TRUE(logs.has("Client wrote to illegal register address", "addr=12"));
    EXPECT_TRUE(written.empty());
    // Still 0 and 1, not the 2 and 3 of the refused request, although registers 10 and 11 on their
    // own were writable.
    EXPECT_EQ(answer("03 00 0A 00 02"), hex("03 04 00 00 00 01"));
    // A register of an input mapping only is not writable.
    EXPECT_EQ(answer("06 00 1E 00 01"), hex("86 02"));
    // A "hex" mapping cannot go back into the model.
    EXPECT_EQ(answer("06 00 28 12 34"), hex("86 02"));
    // The exception code is the same as for an unmapped address, so only the log message tells the
    // two refusals apart.
    EXPECT_TRUE(logs.has("Client wrote to a hex register mapping", "path=/hex addr=40"));
    EXPECT_TRUE(written.empty());
}

TEST_F(Fixture, WritesBecomeModelWrites) {
    // Both words arrive together and decode to one value, 0x00011170 = 70000; the acknowledgement
    // repeats address and count but not the data.
    EXPECT_EQ(answer("10 00 0A 00 02 04 00 01 11 70"), hex("10 00 0A 00 02"));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].path, "/u32");
    EXPECT_EQ(written[0].value, nlohmann::json(70000u));
    EXPECT_FALSE(written[0].force);
    // Emptied so that the next size check counts only the writes of the following request.
    written.clear();
    // Any non-zero register is true for a bool mapping; the force flag comes along.
    EXPECT_EQ(answer("06 00 14 00 05"), hex("06 00 14 00 05"));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].value, nlohmann::json(true));
    EXPECT_TRUE(written[0].force);
    written.clear();
    // One register of a two-register value whose other half is unknown: image only.
    ModbusServerState fresh;
    // A separate state without any event, so register 11 has no value when register 10 is written.
    build_server_state(fresh, {map("/u32", 10, H, DataType::UInt32)});
    ServerAnswer a = tcp_server_answer(fresh, hex("06 00 0A 00 01"), writer);
    ASSERT_TRUE(a.response);
    // The client still gets a normal acknowledgement, because storing the word in the image
    // succeeded.
    EXPECT_EQ(encode_response_pdu(*a.response), hex("06 00 0A 00 01"));
    EXPECT_TRUE(written.empty());
}

TEST_F(Fixture, AFailedModelWriteIsAnException) {
    writer_answer = 0x04;
    // An exception answer carries the function code with its top bit set, 0x06 becoming 0x86,
    // followed by the writer's code unchanged.
    EXPECT_EQ(answer("06 00 64 00 07"), hex("86 04"));
    writer_answer = 0x03;
    EXPECT_EQ(answer("10 00 64 00 01 02 00 07"), hex("90 03"));
}

TEST_F(Fixture, OtherFunctionsAndBrokenPdus) {
    auto& logs = test_support::LogCapture::get();
    struct Row {
        const char* pdu;
        const char* answer;  // "" : undecodable, the connection closes
    };
    // The rows cover three outcomes: a function the server does not serve gives code 01, a
    // readable request with a quantity out of range gives 03, and a PDU whose length does not fit
    // its content gives no answer.
    const Row rows[] = {
        {"01 00 00 00 01", "81 01"},                // read coils
        {"02 00 00 00 01", "82 01"},                // read discrete inputs
        {"05 00 00 FF 00", "85 01"},                // write single coil
        {"0F 00 00 00 01 01 01", "8F 01"},          // write multiple coils
        {"16 00 04 00 F2 00 25", "96 01"},          // mask write register
        {"2B 0E 01 00", "AB 01"},                   // device identification
        {"03 00 00 00 7E", "83 03"},                // 126 registers: over the limit
        {"10 00 00 00 7C F8", ""},                  // byte count without its data
        {"03 00 00", ""},                           // truncated
        {"10 00 64 00 02 04 00 01", ""},            // byte count promises more
    };
    for (const Row& r : rows) {
        ServerAnswer a = tcp_server_answer(state, hex(r.pdu), writer);
        if (*r.answer == 0) {
            EXPECT_FALSE(a.response) << r.pdu;
            EXPECT_FALSE(a.error.empty()) << r.pdu;
        } else {
            // The PDU is added to the failure text because all rows share this loop; ASSERT also
            // stops before an absent response is dereferenced.
            ASSERT_TRUE(a.response) << r.pdu << " " << a.error;
            EXPECT_EQ(encode_response_pdu(*a.response), hex(r.answer)) << r.pdu;
        }
    }
    // Only the start of the detail is matched, so this shows that at least one row was logged, not
    // which one.
    EXPECT_TRUE(logs.has("Unsupported Modbus function code from client", "req="));
}

TEST(BuildServerState, LaterEntriesWin) {
    ModbusServerState s;
    // The first entry covers 10 and 11, the second takes 11 over, and the third moves the mapping
    // of "/a" to input register 50 while cell 10 keeps its path.
    build_server_state(s, {map("/a", 10, H, DataType::UInt32), map("/b", 11, H, DataType::UInt16),
                           map("/a", 50, I, DataType::UInt16)});
    EXPECT_EQ(s.holding.at(10).path, "/a");
    EXPECT_EQ(s.holding.at(11).path, "/b");
    EXPECT_EQ(s.input.at(50).path, "/a");
    EXPECT_EQ(s.mappings.at("/a").register_address, 50);
    ModbusServerState h;
    build_server_state(h, {map("/h", 7, H, DataType::Hex)});
    // A Hex mapping takes a single register.
    EXPECT_EQ(h.holding.size(), 1u);
}

TEST(ServerSettings, RecordsAndPort) {
    // Covers both accepted record shapes: an object with named fields, and an array with the
    // fields in order. The register type may likewise be a plain string or an object with one null
    // member.
    auto list = register_map_from_json(*json::parse(
        R"([{"path":"/a","registerAddress":1,"registerType":"holdingRegister","dataType":"uint16"},
            ["/b", 2, {"inputRegister": null}, "float", true]])"));
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].register_type, I);
    EXPECT_TRUE((*list)[1].force_event);
    struct Bad {
        const char* json;
        const char* part;
    };
    // Each row pairs a faulty map with a fragment its error text must contain, so the wording
    // around the fragment may change freely.
    const Bad bad[] = {
        {R"([{"path":"/a","registerAddress":1,"registerType":"coil","dataType":"uint16"}])",
         "unknown variant `coil`, expected `inputRegister` or `holdingRegister`"},
        {R"([{"path":"/a","registerType":"holdingRegister","dataType":"uint16"}])", "missing field `registerAddress`"},
        {R"([{"path":"/a","registerAddress":70000,"registerType":"holdingRegister","dataType":"uint16"}])", "u16"},
        {R"([5])", "struct ModbusRegisterConf"},
        {R"({"a":1})", "sequence"},
    };
    for (const Bad& b : bad) {
        auto r = register_map_from_json(*json::parse(b.json));
        ASSERT_FALSE(r.ok()) << b.json;
        EXPECT_NE(r.error().find(b.part), std::string::npos) << r.error();
    }
    struct Port {
        const char* json;
        std::optional<uint16_t> port;
    };
    // The whole-number rows fit a reduction modulo 65536 with 0 refused: 65536 becomes 0 and gives
    // no port, 65537 becomes 1. Negative numbers, fractions and strings give no port either.
    const Port ports[] = {{"502", 502},        {"0", std::nullopt},     {"65536", std::nullopt}, {"65537", 1},
                          {"-1", std::nullopt}, {"502.0", std::nullopt}, {"\"502\"", std::nullopt}};
    for (const Port& p : ports) EXPECT_EQ(server_port_from_json(*json::parse(p.json)), p.port) << p.json;
}

}  // namespace
}  // namespace tavik::modbus
