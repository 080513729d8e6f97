#include "node/engine/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qv::node {

namespace {

using Urls = std::vector<std::string>;

class EngineSettingsTest : public ::testing::Test {
  protected:
    EngineSettingsTest() : path_(std::filesystem::temp_directory_path() / "settings-XXXXXX") {
        close(mkstemp(path_.data()));
    }
    ~EngineSettingsTest() override { std::filesystem::remove(path_); }
    EngineSettingsTest(const EngineSettingsTest&) = delete;
    EngineSettingsTest& operator=(const EngineSettingsTest&) = delete;

    std::string read(const std::string& text, const std::vector<std::string>& given = {}) {
        std::ofstream(path_) << text;
        return read_settings(settings_, path_, true, given);
    }

    // The error names the line and contains this text.
    void expect_error(const std::string& text, const std::string& line, const std::string& what) {
        const std::string error = read(text);
        EXPECT_NE(error.find(path_ + line), std::string::npos) << error;
        EXPECT_NE(error.find(what), std::string::npos) << error;
    }

    EngineSettings settings_;
    std::string path_;
};

TEST_F(EngineSettingsTest, FileSetsWhatItNames) {
    EXPECT_EQ(read("# a comment\n\n url = nats://a:1, tls://b:2\nuser=joe\npassword = a = b\n"
                   "tls = yes\nchunk = 20\nreplicas = 3\n"),
              "");
    EXPECT_EQ(settings_.urls, (Urls{"nats://a:1", "tls://b:2"}));
    EXPECT_EQ(settings_.user, "joe");
    EXPECT_EQ(settings_.password, "a = b");
    EXPECT_TRUE(settings_.tls);
    EXPECT_EQ(settings_.chunk_ms, 20);
    EXPECT_EQ(settings_.replicas, 3);
    EXPECT_TRUE(settings_.create_stream);
}

TEST_F(EngineSettingsTest, CommandLineHasPriority) {
    settings_.chunk_ms = 40;
    EXPECT_EQ(read("chunk = 20\nqueue = 7\n", {"chunk"}), "");
    EXPECT_EQ(settings_.chunk_ms, 40);
    EXPECT_EQ(settings_.queue_mib, 7U);
}

TEST_F(EngineSettingsTest, ErrorsNameLineAndReason) {
    expect_error("user = a\nuzer = b\n", ", line 2", "uzer");
    expect_error("user\n", ", line 1", "not name = value");
    expect_error("chunk = 20.5\n", ", line 1", "20.5");
    expect_error("chunk = 5\n", ", line 1", "5");
    expect_error("chunk = 20x\n", ", line 1", "20x");
    expect_error("chunk = nan\n", ", line 1", "nan");
    expect_error("tls = maybe\n", ", line 1", "maybe");
    expect_error("url = http://a\n", ", line 1", "http://a");
    expect_error("user =\n", ", line 1", "user");
    expect_error("nkey = U1\n", "", "seed");
    expect_error("certificate = a\n", "", "key");
}

TEST_F(EngineSettingsTest, LineThatIsNotUnderstoodIsNotQuoted) {
    for (const char* const line : {"password: s3cret", "s3cret", "password: s3cret=", "s3cret=="}) {
        const std::string error = read(std::string(line) + '\n');
        EXPECT_NE(error.find(", line 1: not name = value"), std::string::npos) << error;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    }
}

TEST_F(EngineSettingsTest, MissingFileMattersOnlyIfItIsRequired) {
    EXPECT_EQ(read_settings(settings_, path_ + ".none", false, {}), "");
    EXPECT_NE(read_settings(settings_, path_ + ".none", true, {}), "");
}

TEST_F(EngineSettingsTest, SecretsThatEverybodyMayReadAreRefused) {
    for (const std::string secret :
         {"user = a\npassword = b\n", "token = c\n", "url = nats://a:b@host\n"}) {
        settings_ = {};
        chmod(path_.c_str(), 0644);
        EXPECT_NE(read(secret), "") << secret;
        chmod(path_.c_str(), 0640);
        settings_ = {};
        EXPECT_EQ(read(secret), "") << secret;
    }
}

TEST(EngineUrlTest, ListIsTakenApart) {
    EngineSettings settings;
    EXPECT_EQ(add_urls(settings, "a:4222,tls://b", false), "");
    EXPECT_EQ(settings.urls, (Urls{"nats://a:4222", "tls://b"}));
}

TEST(EngineUrlTest, SecretsAreRefusedAndNotRepeated) {
    EngineSettings settings;
    const std::string error = add_urls(settings, "nats://joe:secret@host:4222", false);
    EXPECT_NE(error, "");
    EXPECT_EQ(error.find("secret@"), std::string::npos) << error;
    EXPECT_EQ(error.find("joe"), std::string::npos) << error;
}

TEST(EngineUrlTest, WhatIsNoUrlIsRefused) {
    for (const std::string text : {"", ",", "nats://", "nats://:4222", "a b", "nats://a/b"}) {
        EngineSettings settings;
        EXPECT_NE(add_urls(settings, text, false), "") << text;
    }
}

}  // namespace

}  // namespace qv::node
