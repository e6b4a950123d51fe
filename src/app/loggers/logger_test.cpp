/*
 * Checks the text of a console line and the one-time installation of the process-wide logger. The
 * second test leaves its logger installed for the rest of the process.
 */
#include <gtest/gtest.h>

#include "common/panic.hpp"
#include "loggers/logger.hpp"

using namespace tavik;

TEST(ConsoleLine, OptionalPartsInOrder) {
    auto bare = LogRecord::make(LogSource::Mail, "Send failed");
    EXPECT_EQ(format_console_line(bare), "[mail] Send failed\n");

    auto full = LogRecord::make(LogSource::ModbusTcpGateway, "Gateway rejected connection: max connections reached")
                    .with_detail("peer=127.0.0.1:5000");
    full.id = 7;
    full.code = 11;
    EXPECT_EQ(format_console_line(full),
              "[modbus-tcp-gateway] id[7] Gateway rejected connection: max connections reached (code: 11) - "
              "peer=127.0.0.1:5000\n");
}

TEST(GlobalLogger, PanicsBeforeInstallThenFansOutInOrder) {
    // This holds only while no logger is installed in the process, so it has to come before the
    // install below.
    EXPECT_THROW(global_logger(), Panic);
    std::vector<std::string> seen;
    auto logger = std::make_shared<const Logger>(std::vector<LogSink>{
        [&](LogRecord r) { seen.push_back("a:" + r.message); },
        [&](LogRecord r) { seen.push_back("b:" + r.message); },
    });
    EXPECT_TRUE(install_global_logger(logger));
    // The refused logger has no sinks: had it replaced the first, seen would stay empty.
    EXPECT_FALSE(install_global_logger(std::make_shared<const Logger>(std::vector<LogSink>{})));
    global_logger()->log(LogRecord::make(LogSource::Rules, "x"));
    EXPECT_EQ(seen, (std::vector<std::string>{"a:x", "b:x"}));
}
