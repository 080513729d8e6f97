#include "node/web/site.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "node/web/page_files.h"
#include "tests/node/audio/folder_test.h"

namespace qv::node::web {

namespace {

using Json = nlohmann::json;

constexpr const char* UUID_TEXT = "3b9f6a52-7c1e-4d80-9f2b-e4a1c05d8e37";
const Uuid SITE_UUID = {0x3b, 0x9f, 0x6a, 0x52, 0x7c, 0x1e, 0x4d, 0x80,
                        0x9f, 0x2b, 0xe4, 0xa1, 0xc0, 0x5d, 0x8e, 0x37};

class SiteTest : public tests::FolderTest {
  protected:
    Response ask(const std::string& path, const std::string& method = "GET") {
        Request request = request_;
        request.path = path;
        request.method = method;
        return site_->answer(request, now_);
    }

    // A call of SITE_UUID that has ended, with these files.
    void finish_call(const std::vector<std::string>& files) {
        auto call = std::make_shared<FinishedCall>();
        call->id = board_.add(SITE_UUID, Micros{0}, Micros{0})->id();
        call->uuid = SITE_UUID;
        call->facts = std::make_shared<CallFacts>();
        call->file_stem = UUID_TEXT;
        call->has_timeline = true;
        for (const std::string& name : files) {
            call->files.push_back({path(name), {}});
        }
        board_.finish(call);
    }

    void demand_token() {
        access_.emplace("correct-horse-battery");
        site_.emplace(board_, rows_, *files_, *access_, [] { return std::string("figures\n"); });
    }

    void SetUp() override {
        request_.headers["host"] = "127.0.0.1:8080";
        request_.from = "127.0.0.1:1000";
        site_.emplace(board_, rows_, *files_, *access_, [] { return std::string("figures\n"); });
    }

    static std::string header(const Response& response, const std::string& name) {
        const auto found = std::find_if(response.headers.begin(), response.headers.end(),
                                        [&name](const auto& each) { return each.first == name; });
        return found == response.headers.end() ? "" : found->second;
    }

    Request request_;
    Micros now_{std::chrono::hours(100)};
    CallBoard board_;
    std::optional<FileFolder> files_{std::in_place, folder_};
    LiveRows rows_{board_, *files_};
    std::optional<Access> access_{std::in_place, ""};
    std::optional<Site> site_;
};

TEST_F(SiteTest, ThePageAndItsFilesAreServed) {
    EXPECT_EQ(ask("/").type, "text/html; charset=utf-8");
    EXPECT_EQ(ask("/").body, find_page_file("page.html")->bytes);
    EXPECT_EQ(ask("/page.js").type, "text/javascript; charset=utf-8");
    EXPECT_EQ(ask("/icon.svg").type, "image/svg+xml");
    EXPECT_EQ(ask("/metrics").body, "figures\n");
    EXPECT_EQ(ask("/page.exe").status, 404);
    EXPECT_EQ(ask("/page.js/").status, 404);
    EXPECT_EQ(ask("").status, 404);
}

TEST_F(SiteTest, AWrongMethodIsRefused) {
    EXPECT_EQ(ask("/", "POST").status, 405);
    EXPECT_EQ(header(ask("/", "DELETE"), "Allow"), "GET, HEAD");
    EXPECT_EQ(ask("/logout").status, 405);
    EXPECT_EQ(ask("/api/calls", "GE").status, 405);
    EXPECT_EQ(ask("/api/calls", "").status, 405);
    EXPECT_EQ(ask("/api/calls", "HEAD").status, 200);
}

TEST_F(SiteTest, CallsAreListed) {
    const auto record = board_.add(SITE_UUID, Micros{0}, now_);
    EXPECT_EQ(Json::parse(ask("/api/calls").body).at("calls").size(), 0U);  // Just beginning.
    auto facts = std::make_shared<CallFacts>();
    facts->start.emplace();
    facts->start->call_reference = "\"<b>\xff";
    std::vector<Mark> marks;
    ASSERT_TRUE(record->try_publish({}, facts, marks));
    now_ += LiveRows::FRAME;
    const Json call = Json::parse(ask("/api/calls").body).at("calls").at(0);
    EXPECT_EQ(call.at("call_uuid"), UUID_TEXT);
    EXPECT_EQ(call.at("call_ref"), "\"<b>\xef\xbf\xbd");
    EXPECT_EQ(Json::parse(ask(std::string("/api/calls/") + UUID_TEXT).body).at("id"), 1);
}

TEST_F(SiteTest, ACallShowsWhatIsHeard) {
    const auto record = board_.add(SITE_UUID, Micros{0}, now_);
    auto facts = std::make_shared<CallFacts>();
    facts->sides[0].begun = true;
    CallFigures figures;
    figures.sides[0].squares = 100 * 3276.8 * 3276.8;
    figures.sides[0].measured = 100;
    std::vector<Mark> marks = {{Mark::Kind::ACTIVE, Side::ORIGINATOR, 1, 0, ""}};
    for (int i = 0; i < 12; ++i) {
        marks.push_back({Mark::Kind::SAMPLE, Side::ORIGINATOR, 2.0 + i, 0, "beep"});
    }
    ASSERT_TRUE(record->try_publish(figures, facts, marks));
    const Json listed = Json::parse(ask("/api/calls").body).at("calls").at(0);
    const Json asked = Json::parse(ask(std::string("/api/calls/") + UUID_TEXT).body);
    for (const Json& call : {listed, asked}) {
        EXPECT_EQ(call.at("levels"), Json::parse(R"({"originator":-20.0,"terminator":null})"));
        ASSERT_EQ(call.at("samples").size(), 10U);
        EXPECT_EQ(call.at("samples").at(0).at("begin"), 4.0);
        EXPECT_EQ(call.at("samples").at(9),
                  Json::parse(R"({"call_side":"originator","sample":"beep","begin":13.0})"));
    }
}

TEST_F(SiteTest, AFinishedCallIsKnownByItsUuid) {
    finish_call({});
    const Json call = Json::parse(ask(std::string("/api/calls/") + UUID_TEXT).body);
    EXPECT_EQ(call.at("reason"), "terminated");
    EXPECT_EQ(ask("/api/calls/3b9f6a52").status, 404);
    EXPECT_EQ(Json::parse(ask("/api/calls").body).at("finished").size(), 1U);
}

TEST_F(SiteTest, OnlyFilesOfFinishedCallsAreServed) {
    put("a-originator.wav", "0123456789");
    put("other.wav", "not for everybody");
    put(std::string(UUID_TEXT) + ".svg", "<svg/>");
    finish_call({"a-originator.wav", "../a-originator.wav", "gone.wav"});
    const std::string files = std::string("/api/calls/") + UUID_TEXT + "/files/";
    const Response audio = ask(files + "a-originator.wav");
    EXPECT_EQ(audio.status, 200);
    EXPECT_EQ(audio.type, "audio/wav");
    EXPECT_EQ(audio.end - audio.begin, 10U);
    for (const char* name : {"other.wav", "gone.wav", "", ".", "..", "a-originator.wav/",
                             "../a-originator.wav", "/a-originator.wav"}) {
        EXPECT_EQ(ask(files + name).status, 404) << name;
    }
    EXPECT_EQ(ask("/api/calls/x/files/a-originator.wav").status, 404);
    const Response picture = ask(files + UUID_TEXT + ".svg");
    EXPECT_EQ(header(picture, "Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'; sandbox");
}

TEST_F(SiteTest, APartOfAFileIsServed) {
    put("a.wav", "0123456789");
    finish_call({"a.wav"});
    request_.headers["range"] = "bytes=2-5";
    const Response part = ask(std::string("/api/calls/") + UUID_TEXT + "/files/a.wav");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.begin, 2U);
    EXPECT_EQ(part.end, 6U);
    EXPECT_EQ(header(part, "Content-Range"), "bytes 2-5/10");
}

TEST_F(SiteTest, WithoutTheTokenOnlyTheLoginIsServed) {
    demand_token();
    EXPECT_EQ(ask("/login").status, 200);
    EXPECT_EQ(ask("/page.css").status, 200);
    EXPECT_EQ(ask("/icon.svg").status, 200);
    EXPECT_EQ(header(ask("/"), "Location"), "/login");
    EXPECT_EQ(header(ask("/page.js"), "Location"), "/login");
    for (const char* path : {"/api/calls", "/api/calls/x", "/api/x", "/metrics"}) {
        EXPECT_EQ(ask(path).status, 401) << path;
    }
    request_.path = Site::LIVE_PATH;
    EXPECT_EQ(site_->refuse_live(request_, now_)->status, 401);
    request_.headers["authorization"] = "Bearer correct-horse-battery";
    EXPECT_EQ(ask("/api/calls").status, 200);
    EXPECT_FALSE(site_->refuse_live(request_, now_).has_value());
}

TEST_F(SiteTest, OtherSitesAreRefused) {
    EXPECT_FALSE(site_->refuse_live(request_, now_).has_value());
    request_.headers["origin"] = "http://elsewhere.example";
    EXPECT_EQ(site_->refuse_live(request_, now_)->status, 403);
    EXPECT_EQ(ask("/login", "POST").status, 403);
}

}  // namespace

}  // namespace qv::node::web
