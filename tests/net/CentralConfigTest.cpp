// The runtime network configuration of tests and the demo.
#include "common/Errors.h"
#include "net/uCentralConfig.h"
#include "tests/net/NetTestSupport.h"

#include <gtest/gtest.h>

namespace korvane::net {
namespace {

// ParseNetConfig returns an optional value. Each connect_to entry is kept as the exact text given,
// in the order given. An empty object still yields a value, with both members empty, rather than
// no value.
TEST(CentralConfig, ParsesConnectToAndCaFile) {
    auto config = ParseNetConfig(
        R"({"connect_to":["platforma.korvane.pl:443:127.0.0.1:18443","x:443:127.0.0.1:1"],"ca_file":"/tmp/ca.pem"})");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->connectTo,
              (std::vector<std::string>{"platforma.korvane.pl:443:127.0.0.1:18443", "x:443:127.0.0.1:1"}));
    EXPECT_EQ(config->caFile, "/tmp/ca.pem");

    auto empty = ParseNetConfig("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->connectTo.empty());
    EXPECT_TRUE(empty->caFile.empty());
}

// Every text here must give no value. The cases are empty input, a non-object, connect_to not an
// array of strings, an entry that is not a string, an entry holding a line feed, an empty entry, a
// non-string ca_file, and a member named twice.
TEST(CentralConfig, RefusesMalformedConfiguration) {
    for (const char* text : {"", "[]", R"({"connect_to":"a:443:b:1"})", R"({"connect_to":[1]})",
                             R"({"connect_to":["a:443:b:1\n"]})", R"({"connect_to":[""]})", R"({"ca_file":5})",
                             R"({"ca_file":"a","ca_file":"b"})"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ParseNetConfig(text).has_value());
    }
}

// Each block sets or clears the variable only for its own scope through ScopedEnv, so the cases do
// not leak into each other. An unset variable gives an empty config. A file that does not parse,
// or a path with no file, throws SetupError instead of falling back to the empty config.
TEST(CentralConfig, LoadsTheFileNamedByTheEnvironment) {
    {
        test::ScopedEnv unset(kNetConfigVariable, std::nullopt);
        EXPECT_TRUE(LoadNetConfig().connectTo.empty());
    }
    {
        auto file = test::WriteTempFile("net-config.json", R"({"ca_file":"/x/ca.pem"})");
        test::ScopedEnv set(kNetConfigVariable, file.string());
        EXPECT_EQ(LoadNetConfig().caFile, "/x/ca.pem");
    }
    {
        auto file = test::WriteTempFile("net-config-bad.json", "{");
        test::ScopedEnv set(kNetConfigVariable, file.string());
        EXPECT_THROW(LoadNetConfig(), SetupError);
    }
    {
        test::ScopedEnv set(kNetConfigVariable, std::string("/nonexistent/korvane-net.json"));
        EXPECT_THROW(LoadNetConfig(), SetupError);
    }
}

}  // namespace
}  // namespace korvane::net
