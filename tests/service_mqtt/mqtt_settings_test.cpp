// The bridge's settings and payload rules, from the texts a lab would write.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "mqtt_settings.h"
#include "settings.h"

namespace kelm {
namespace {

TEST(BrokerUrl, HostsPortsAndSchemes) {
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        unsigned short port;
    } cases[] = {
        {"mqtt://broker.lab:1883", false, "broker.lab", 1883},
        {"mqtt://broker.lab", false, "broker.lab", 1883},
        {"mqtt://broker.lab/", false, "broker.lab", 1883},
        {"mqtts://broker.lab", true, "broker.lab", 8883},
        {"mqtts://10.0.0.7:9883", true, "10.0.0.7", 9883},
        {"mqtt://[::1]:1884", false, "::1", 1884},
        {"mqtt://[fe80::1]", false, "fe80::1", 1883},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE adds the URL to any failure message, so a failing row of the table can be
        // found.
        SCOPED_TRACE(c.url);
        BrokerAddress address = parse_broker_url(c.url);
        EXPECT_EQ(address.tls, c.tls);
        EXPECT_EQ(address.host, c.host);
        EXPECT_EQ(address.port, c.port);
    }
}

TEST(BrokerUrl, WhatIsNotAHostAndPortIsRefused) {
    // Every string must throw std::invalid_argument. The list covers a missing or wrong scheme, an
    // empty host, an empty, zero, non-numeric or too large port (65536 is one past the 16-bit
    // range), user info, a path, a query, an unclosed or trailed bracket and a blank.
    for (const char* url : {"broker.lab:1883", "http://broker.lab", "mqtt://", "mqtt://:1883",
                            "mqtt://host:", "mqtt://host:0", "mqtt://host:65536", "mqtt://host:12a",
                            "mqtt://user:pw@host", "mqtt://host/topic", "mqtt://host?x=1",
                            "mqtt://[::1", "mqtt://[::1]x", "mqtt://a b"}) {
        SCOPED_TRACE(url);
        EXPECT_THROW(parse_broker_url(url), std::invalid_argument);
    }
}

// When the second argument is true, any slash is refused, so "lab/2" fails while "site/lab-2"
// passes with false. The + and # wildcards, the empty string and empty levels from a leading,
// trailing or doubled slash fail in either mode.
TEST(TopicLevels, WildcardsAndEmptyLevelsAreRefused) {
    EXPECT_TRUE(topic_levels_ok("kelm", false));
    EXPECT_TRUE(topic_levels_ok("site/lab-2", false));
    EXPECT_TRUE(topic_levels_ok("KXR-01", true));
    for (const char* bad : {"", "a/+", "#", "a//b", "/a", "a/"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(topic_levels_ok(bad, false));
    }
    EXPECT_FALSE(topic_levels_ok("lab/2", true));
    // The explicit length of 3 makes the embedded NUL part of the view, so the check sees it
    // instead of a string that ends at "a".
    EXPECT_FALSE(topic_levels_ok(std::string_view("a\0b", 3), true));
}

// A first word counts as the correlation id only if it has no parenthesis and a blank follows it.
// "KXR-01:SetName(a b)" therefore keeps an empty id even though it contains a blank. A trailing \n
// or \r\n is stripped. A leading blank leaves the id empty and stays in the line.
TEST(RequestPayload, TheCorrelationIdIsAFirstWordWithoutParenthesis) {
    struct Case {
        const char* payload;
        const char* id;
        const char* line;
    } cases[] = {
        {"42 KXR-01:GetFWVersion()", "42", "KXR-01:GetFWVersion()"},
        {"KXR-01:GetFWVersion()", "", "KXR-01:GetFWVersion()"},
        {"KXR-01:SetName(a b)", "", "KXR-01:SetName(a b)"},  // a blank inside the arguments
        {"req-7 KXR-01:SetName(a b)", "req-7", "KXR-01:SetName(a b)"},
        {"ScanForDevices()\n", "", "ScanForDevices()"},
        {"x GetMWVersion()\r\n", "x", "GetMWVersion()"},
        {" KXR-01:GetUUID()", "", " KXR-01:GetUUID()"},  // trimmed as a TCP line is
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        BridgeRequest request = split_request(c.payload);
        EXPECT_EQ(request.correlation, c.id);
        EXPECT_EQ(request.line, c.line);
    }
    // reply_payload puts the id and one blank before the answer line, and returns the line alone
    // when the id is empty, mirroring split_request.
    EXPECT_EQ(reply_payload("42", "KXR-01:GetFWVersion(E00,0426)"),
              "42 KXR-01:GetFWVersion(E00,0426)");
    EXPECT_EQ(reply_payload("", "GetMWVersion(v0.8.9)"), "GetMWVersion(v0.8.9)");
}

// The environment as the service reads it, put back after each case.
class MqttEnvironment : public ::testing::Test {
  protected:
    // Every variable these tests set is unset here, so no value carries over into the next test.
    // The loop below also calls this by hand between cases.
    void TearDown() override {
        for (const char* name : {"KELM_MQTT_URL", "KELM_MQTT_CA", "KELM_MQTT_USER",
                                 "KELM_MQTT_PASSWORD_FILE", "KELM_MQTT_PREFIX", "KELM_HOST_ID"})
            ::unsetenv(name);
    }
};

TEST_F(MqttEnvironment, OffUnlessAUrlIsGivenAndDefaultsFilledIn) {
    Settings off = Settings::from_environment();
    // With no KELM_MQTT_URL the MQTT part of Settings is disabled. With only the URL set, the
    // prefix defaults to "kelm" and the host id to the machine's host name.
    EXPECT_FALSE(off.mqtt.enabled());
    ::setenv("KELM_MQTT_URL", "mqtt://127.0.0.1:1883", 1);
    MqttSettings on = MqttSettings::from_environment();
    EXPECT_TRUE(on.enabled());
    EXPECT_EQ(on.prefix, "kelm");
    // A zeroed buffer and a length one short of its size keep a terminating NUL even if
    // gethostname truncates the name.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    EXPECT_EQ(on.host_id, name);
    ::setenv("KELM_HOST_ID", "lab2", 1);
    ::setenv("KELM_MQTT_PREFIX", "site/a", 1);
    // topic() joins the prefix, the host id and the suffix with slashes, so a prefix "site/a" may
    // itself have several levels.
    EXPECT_EQ(MqttSettings::from_environment().topic("request"), "site/a/lab2/request");
}

TEST_F(MqttEnvironment, MistakesStopTheStartWithTheSettingNamed) {
    struct Case {
        const char* name;
        const char* value;
        const char* named;
    } cases[] = {
        {"KELM_MQTT_URL", "tcp://x", "KELM_MQTT_URL"},
        {"KELM_HOST_ID", "lab/2", "KELM_HOST_ID"},
        {"KELM_HOST_ID", "#", "KELM_HOST_ID"},
        {"KELM_MQTT_PREFIX", "kelm/+", "KELM_MQTT_PREFIX"},
        {"KELM_MQTT_CA", "/etc/ssl/ca.pem", "KELM_MQTT_CA"},  // with a plain mqtt:// URL
        {"KELM_MQTT_PASSWORD_FILE", "/nonexistent/pw", "KELM_MQTT_PASSWORD_FILE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        ::setenv("KELM_MQTT_URL", "mqtt://127.0.0.1", 1);
        ::setenv("KELM_MQTT_USER", "lab", 1);
        ::setenv(c.name, c.value, 1);
        try {
            Settings::from_environment();
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
        }
        // Clearing between cases matters: without it, KELM_MQTT_CA from the fifth case would still
        // be set during the password-file case, which could then fail for the wrong reason.
        TearDown();
    }
}

TEST_F(MqttEnvironment, ThePasswordIsTheFilesFirstLine) {
    auto path = std::filesystem::temp_directory_path() / "kelm_mqtt_password_test";
    std::ofstream(path) << "s3cret word\r\nsecond line\n";
    // Only the first line is returned, with its \r\n removed and the inner blank kept.
    EXPECT_EQ(read_password_file(path.string()), "s3cret word");
    ::setenv("KELM_MQTT_URL", "mqtt://127.0.0.1", 1);
    ::setenv("KELM_MQTT_PASSWORD_FILE", path.c_str(), 1);
    // A password file without KELM_MQTT_USER is refused. Once a user is set, the settings hold the
    // file's path, not the password read from it.
    EXPECT_THROW(MqttSettings::from_environment(), std::invalid_argument);  // no user
    ::setenv("KELM_MQTT_USER", "lab", 1);
    EXPECT_EQ(MqttSettings::from_environment().password_file, path.string());
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace kelm
