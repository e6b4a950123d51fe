#include <gtest/gtest.h>

#include "error_buffer/error_buffer.hpp"

using namespace tavik;
namespace eb = tavik::error_buffer;

namespace {
LogRecord rec(LogSource s, std::string msg, time_t sec) {
    auto r = LogRecord::make(s, std::move(msg));
    r.timestamp = timespec{sec, 0};
    return r;
}
class ErrorBuffer : public testing::Test {
protected:
    void SetUp() override { eb::clear(std::nullopt); }
};
}  // namespace

TEST_F(ErrorBuffer, EvictsOldestPerSourceOnly) {
    eb::sink(rec(LogSource::Mail, "mail", 1));
    for (int i = 0; i < 26; ++i) eb::sink(rec(LogSource::ModbusRtu, "m" + std::to_string(i), 10 + i));
    auto modbus = eb::list(eb::Source::Modbus);
    ASSERT_EQ(modbus.size(), 25u);
    EXPECT_EQ(modbus.front()["message"], "m25");
    EXPECT_EQ(modbus.back()["message"], "m1");
    EXPECT_EQ(eb::list(eb::Source::Mail).size(), 1u);
}

TEST_F(ErrorBuffer, ModbusSourcesShareOneList) {
    eb::sink(rec(LogSource::ModbusRtu, "a", 1));
    eb::sink(rec(LogSource::ModbusTcp, "b", 2));
    eb::sink(rec(LogSource::ModbusTcpServer, "c", 3));
    eb::sink(rec(LogSource::ModbusTcpGateway, "d", 4));
    auto l = eb::list(eb::Source::Modbus);
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0]["message"], "d");
    EXPECT_EQ(l[0]["src"], "modbus");
}

TEST_F(ErrorBuffer, EntryShapeAndNulls) {
    auto r = rec(LogSource::Dali, "x", 2);
    r.timestamp.tv_nsec = 5'000'000;
    eb::sink(r);
    auto l = eb::list(std::nullopt);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].dump(), R"({"code":null,"detail":null,"id":null,"message":"x","src":"dali","timestamp":2005})");
    EXPECT_TRUE(eb::list(eb::Source::Mqtt).empty());
}

TEST_F(ErrorBuffer, ClearOneSourceThenListAllNewestFirst) {
    eb::sink(rec(LogSource::Mail, "mail", 5));
    eb::sink(rec(LogSource::Rules, "old", 1));
    eb::sink(rec(LogSource::Mqtt, "new", 9));
    eb::clear(eb::Source::Mail);
    auto l = eb::list(std::nullopt);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0]["message"], "new");
    EXPECT_EQ(l[1]["message"], "old");
}

TEST_F(ErrorBuffer, SourceNames) {
    EXPECT_EQ(eb::parse_source("persist"), eb::Source::Persist);
    EXPECT_FALSE(eb::parse_source("nosuch"));
    EXPECT_FALSE(eb::parse_source("modbus-rtu"));
}
