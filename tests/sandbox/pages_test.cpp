// The web pages without a browser: the key list's endpoints (who may mint
// and revoke, what a refusal says), and what the page addresses serve.
#include <regex>
#include <tuple>
#include <vector>

#include "fixture.hpp"
#include "sandbox/api/routes.hpp"
#include "sandbox/domain/keys.hpp"
#include "sandbox/web/assets.hpp"

namespace sandbox::testing {
namespace {

class PagesTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        ASSERT_TRUE(service.installKey("personal", keyDigest("test-admin-key")).has_value());
        ASSERT_TRUE(service.installKey("ci", keyDigest("test-ci-key-00")).has_value());
    }

    http::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                        const std::string& key = "test-admin-key") {
        http::Request req;
        req.method = method;
        req.path = path;
        if (!key.empty()) req.headers.push_back({"authorization", "Bearer " + key});
        req.body = body;
        return routes.handle(req);
    }

    // The whole reply document: members read from it live as long as it does.
    qm::Value doc(const http::Response& res) {
        auto v = qm::parseJSON(res.body);
        if (!v) return qm::Value();
        docs.push_back(std::move(*v));
        return docs.back().root();
    }
    std::vector<qm::Document> docs;  // every reply doc() decoded, kept for the views into it

    std::string errorOf(const http::Response& res) {
        auto v = qm::parseJSON(res.body);
        if (!v || !v->root()["error"].isString()) return "(no error member: " + res.body + ")";
        return std::string(v->root()["error"].asString());
    }

    std::vector<std::string> keyNames() {
        std::vector<std::string> names;
        qm::Value list = doc(call("GET", "/ui/api/keys"));
        for (const auto& k : qm::itemList(list["data"])) {
            names.emplace_back(qm::fieldText(k["name"]));
        }
        return names;
    }

    Routes routes{service};
};

const std::string* headerOf(const http::Response& res, std::string_view name) {
    for (const auto& h : res.headers) {
        if (h.name == name) return &h.value;
    }
    return nullptr;
}

TEST_F(PagesTest, MintedKeyWorksUntilRevoked) {
    auto minted = call("POST", "/ui/api/keys", R"({"name":"deploy-bot","kind":"ci"})");
    ASSERT_EQ(minted.status, 201) << minted.body;
    qm::Value mintedDoc = doc(minted);
    const qm::Value& k = mintedDoc["data"];
    const std::string key(k["api_key"].asString());
    EXPECT_TRUE(key.starts_with("qmk_ci_")) << key;
    // The kind's defaults: a ci key deploys, outside production.
    EXPECT_EQ(k["role"].asString(), "deployer");
    EXPECT_EQ(k["deploy_env_scope"].asString(), "non-production");
    EXPECT_EQ(k["created_at"].asString(), "2027-01-15T08:00:00.000Z");

    auto who = call("GET", "/api/v1/whoami", "", key);
    ASSERT_EQ(who.status, 200) << who.body;
    qm::Value whoDoc = doc(who);
    EXPECT_EQ(whoDoc["data"]["kind"].asString(), "ci");
    EXPECT_EQ(whoDoc["data"]["role"].asString(), "deployer");
    EXPECT_EQ(keyNames(), (std::vector<std::string>{"personal", "ci", "deploy-bot"}));
    // The list never shows a key or its digest.
    auto list = call("GET", "/ui/api/keys", "", key);
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.body.find("qmk_"), std::string::npos);
    EXPECT_EQ(list.body.find(keyDigest(key)), std::string::npos);

    const std::string path = "/ui/api/keys/" + std::to_string(static_cast<int64_t>(k["id"].asNumber()));
    auto revoked = call("DELETE", path);
    ASSERT_EQ(revoked.status, 200) << revoked.body;
    EXPECT_EQ(doc(revoked)["data"]["name"].asString(), "deploy-bot");
    EXPECT_EQ(call("GET", "/api/v1/whoami", "", key).status, 401);
    EXPECT_EQ(keyNames(), (std::vector<std::string>{"personal", "ci"}));
    EXPECT_EQ(call("DELETE", path).status, 404);

    // The name is free again; the new key works and the old one still not.
    auto again = call("POST", "/ui/api/keys", R"({"name":"deploy-bot","kind":"personal"})");
    ASSERT_EQ(again.status, 201) << again.body;
    qm::Value againDoc = doc(again);
    std::string second(againDoc["data"]["api_key"].asString());
    EXPECT_NE(againDoc["data"]["id"].asNumber(), k["id"].asNumber()) << "a new key gets an id of its own";
    EXPECT_EQ(doc(call("GET", "/api/v1/whoami", "", second))["data"]["role"].asString(), "admin");
    EXPECT_EQ(call("GET", "/api/v1/whoami", "", key).status, 401);
    // A revoke retried after the name was minted again reaches nothing.
    EXPECT_EQ(call("DELETE", path).status, 404);
    EXPECT_EQ(call("GET", "/api/v1/whoami", "", second).status, 200);
}

TEST_F(PagesTest, RefusalsOfTheKeyEndpoints) {
    struct Case {
        const char* method;
        std::string path;
        std::string body;
        std::string key;
        int status;
        std::string error;
    };
    const std::string keys = "/ui/api/keys";
    const std::string adminKey = "test-admin-key", ciKey = "test-ci-key-00";
    // clang-format off
    const Case cases[] = {
        {"POST", keys, R"({"name":"x","kind":"ci"})", ciKey, 403,
         "only an admin key may mint or revoke keys, and the ci key has the role deployer"},
        {"DELETE", keys + "/1", "", ciKey, 403,
         "only an admin key may mint or revoke keys, and the ci key has the role deployer"},
        {"GET", keys, "", "", 401, "missing API key: send the header Authorization: Bearer <key>"},
        {"GET", keys, "", "nobody-knows-this", 401, "invalid API key"},
        {"POST", keys, "", adminKey, 400, "request body is empty; send a JSON object"},
        {"POST", keys, "[]", adminKey, 400, "request body must be a JSON object"},
        {"POST", keys, R"({"kind":"ci"})", adminKey, 400, "missing member \"name\""},
        {"POST", keys, R"({"name":"x"})", adminKey, 400, "missing member \"kind\""},
        {"POST", keys, R"({"name":7,"kind":"ci"})", adminKey, 400, "member \"name\" must be a JSON text"},
        {"POST", keys, R"({"name":"x","kind":"ci","role":true})", adminKey, 400, "member \"role\" must be a JSON text"},
        {"POST", keys, R"({"name":"","kind":"ci"})", adminKey, 422,
         "key name \"\" is not a key name: use 1-40 of a-z, 0-9, \".\", \"_\", \"-\", starting with a letter or digit"},
        {"POST", keys, R"({"name":"<b>","kind":"ci"})", adminKey, 422,
         "key name \"\\u003cb\\u003e\" is not a key name: use 1-40 of a-z, 0-9, \".\", \"_\", \"-\", starting with a "
         "letter or digit"},
        {"POST", keys, R"({"name":"x","kind":"robot"})", adminKey, 422, "kind \"robot\" is not one of \"personal\", \"ci\""},
        {"POST", keys, R"({"name":"x","kind":"ci","role":"root"})", adminKey, 422,
         "role \"root\" is not one of \"admin\", \"deployer\""},
        {"POST", keys, R"({"name":"x","kind":"ci","deploy_env_scope":"prod"})", adminKey, 422,
         "deploy_env_scope \"prod\" is not one of \"all\", \"non-production\""},
        {"POST", keys, R"({"name":"ci","kind":"ci"})", adminKey, 409, "a key named \"ci\" exists; revoke it first"},
        {"DELETE", keys + "/abc", "", adminKey, 404, "no key \"abc\""},
        {"DELETE", keys + "/99", "", adminKey, 404, "no key \"99\""},
        {"PUT", keys, "", adminKey, 405, "method not allowed; use GET, POST"},
        {"GET", "/ui/api/nothing", "", adminKey, 404, "no such endpoint: GET /ui/api/nothing"},
    };
    // clang-format on
    for (const auto& c : cases) {
        auto res = call(c.method, c.path, c.body, c.key);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << " " << c.body;
        EXPECT_EQ(errorOf(res), c.error) << c.method << " " << c.path << " " << c.body;
        // The pages' endpoints carry the pages' headers, refusals too.
        EXPECT_NE(headerOf(res, "Content-Security-Policy"), nullptr) << c.path;
    }
    EXPECT_EQ(keyNames(), (std::vector<std::string>{"personal", "ci"}));
}

// A key hands on no more than it holds: every kind, role and scope a key
// might be minted with, asked for by keys of each role and scope.
TEST_F(PagesTest, MintingAndRevokingStayWithinTheCallersScope) {
    auto mint = [&](const std::string& body, const std::string& key) {
        auto res = call("POST", "/ui/api/keys", body, key);
        qm::Value d = doc(res);
        return std::pair{res.status, std::string(res.status == 201 ? d["data"]["api_key"].asString() : "")};
    };
    auto [status, scopedAdmin] = mint(
        R"({"name":"scoped-admin","kind":"personal","deploy_env_scope":"non-production"})", "test-admin-key");
    ASSERT_EQ(status, 201);
    const std::string ciKey = "test-ci-key-00";

    // What each caller may mint: the personal key anything, the scoped
    // admin only non-production keys (a personal kind defaults to all),
    // the ci key (a deployer) nothing.
    struct Case {
        std::string kind, role, scope;  // empty: the kind's default
        int byAdmin, byScopedAdmin, byDeployer;
    };
    auto effective = [](const Case& c) -> std::string {
        return !c.scope.empty() ? c.scope : c.kind == "personal" ? "all" : "non-production";
    };
    std::vector<Case> cases;
    for (std::string kind : {"personal", "ci"}) {
        for (std::string role : {"", "admin", "deployer"}) {
            for (std::string scope : {"", "all", "non-production"}) {
                Case c{kind, role, scope, 201, 0, 403};
                c.byScopedAdmin = effective(c) == "all" ? 403 : 201;
                cases.push_back(c);
            }
        }
    }
    int n = 0;
    for (const auto& c : cases) {
        std::string body = R"({"kind":")" + c.kind + "\"";
        if (!c.role.empty()) body += R"(,"role":")" + c.role + "\"";
        if (!c.scope.empty()) body += R"(,"deploy_env_scope":")" + c.scope + "\"";
        const std::pair<std::string, int> callers[] = {
            {"test-admin-key", c.byAdmin}, {scopedAdmin, c.byScopedAdmin}, {ciKey, c.byDeployer}};
        for (const auto& [key, want] : callers) {
            auto [got, minted] = mint(body + R"(,"name":"k)" + std::to_string(++n) + "\"}", key);
            EXPECT_EQ(got, want) << body << " by " << key;
            if (got != 201) continue;
            // What was minted is what was asked for, and no more.
            qm::Value who = doc(call("GET", "/api/v1/whoami", "", minted));
            EXPECT_EQ(who["data"]["deploy_env_scope"].asString(), effective(c));
        }
    }
    EXPECT_EQ(errorOf(call("POST", "/ui/api/keys", R"({"name":"escalated","kind":"personal"})", scopedAdmin)),
              "the scoped-admin key has the scope non-production and may mint only keys of that scope, not all");

    // Revoking: the scoped admin may revoke non-production keys (its own
    // too), never one that reaches production.
    const std::pair<std::string, int> revokes[] = {{"personal", 403}, {"k1", 403}, {"ci", 200},
                                                   {"k7", 200},       {"k8", 200}, {"scoped-admin", 200}};
    for (const auto& [name, want] : revokes) {
        int64_t id = 0;
        for (const auto& k : qm::itemList(doc(call("GET", "/ui/api/keys"))["data"])) {
            if (qm::fieldText(k["name"]) == name) id = static_cast<int64_t>(k["id"].asNumber());
        }
        ASSERT_NE(id, 0) << name;
        auto res = call("DELETE", "/ui/api/keys/" + std::to_string(id), "", scopedAdmin);
        EXPECT_EQ(res.status, want) << name << ": " << res.body;
        if (name == "personal") {
            EXPECT_EQ(errorOf(res),
                      "the scoped-admin key has the scope non-production and may revoke only keys of that scope; the "
                      "personal key has the scope all");
        }
    }
    EXPECT_EQ(call("GET", "/api/v1/whoami").status, 200);
    EXPECT_EQ(call("GET", "/api/v1/whoami", "", scopedAdmin).status, 401);
}

// The keys made at start-up get ids of their own too: a revoke of the
// ci key, retried after a restart made it again, must miss the new key.
TEST_F(PagesTest, AKeyRemadeAtStartGetsAFreshId) {
    auto idOf = [&](const std::string& name) {
        for (const auto& k : qm::itemList(doc(call("GET", "/ui/api/keys"))["data"])) {
            if (qm::fieldText(k["name"]) == name) return static_cast<int64_t>(k["id"].asNumber());
        }
        return int64_t{0};
    };
    const int64_t old = idOf("ci");
    const std::string path = "/ui/api/keys/" + std::to_string(old);
    ASSERT_EQ(call("DELETE", path).status, 200);
    // The next start makes a new ci key; one given again is kept as it is.
    ASSERT_TRUE(service.installKey("ci", keyDigest("test-ci-key-01")).has_value());
    const int64_t remade = idOf("ci");
    EXPECT_NE(remade, old);
    ASSERT_TRUE(service.installKey("ci", keyDigest("test-ci-key-01")).has_value());
    EXPECT_EQ(idOf("ci"), remade);
    EXPECT_EQ(call("DELETE", path).status, 404);
    EXPECT_EQ(call("GET", "/api/v1/whoami", "", "test-ci-key-01").status, 200);
    // A different key given for a working name replaces it under a new id.
    ASSERT_TRUE(service.installKey("ci", keyDigest("test-ci-key-02")).has_value());
    EXPECT_NE(idOf("ci"), remade);
    EXPECT_EQ(call("GET", "/api/v1/whoami", "", "test-ci-key-01").status, 401);
    qm::Value who = doc(call("GET", "/api/v1/whoami", "", "test-ci-key-02"));
    EXPECT_EQ(who["data"]["role"].asString(), "deployer");
    EXPECT_EQ(who["data"]["deploy_env_scope"].asString(), "non-production");
    EXPECT_EQ(call("DELETE", "/ui/api/keys/" + std::to_string(remade)).status, 404);
}

// Two keys of one name, one after the other: the history tells their
// deployments apart by the key's id.
TEST_F(PagesTest, TheHistoryTellsKeysOfOneNameApart) {
    std::vector<int64_t> ids;
    for (int round = 0; round < 2; ++round) {
        auto minted = call("POST", "/ui/api/keys", R"({"name":"bot","kind":"ci"})");
        ASSERT_EQ(minted.status, 201);
        qm::Value k = doc(minted)["data"];
        ids.push_back(static_cast<int64_t>(k["id"].asNumber()));
        auto deployed = call("POST", "/api/v1/deployments", R"({"environment_id":"1","release_id":"4"})",
                             std::string(k["api_key"].asString()));
        ASSERT_EQ(deployed.status, 201);
        EXPECT_EQ(doc(deployed)["data"]["created_by_key_id"].asNumber(), ids.back());
        ASSERT_EQ(call("DELETE", "/ui/api/keys/" + std::to_string(ids.back())).status, 200);
    }
    ASSERT_NE(ids[0], ids[1]);
    http::Request req;
    req.method = "GET";
    req.path = "/api/v1/deployments";
    req.query = "created_by=bot";
    req.headers.push_back({"authorization", "Bearer test-admin-key"});
    auto list = qm::itemList(doc(routes.handle(req))["data"]);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["created_by_key_id"].asNumber(), ids[1]);
    EXPECT_EQ(list[1]["created_by_key_id"].asNumber(), ids[0]);
    // The demo's history was queued before keys had ids to record.
    req.query = "created_by=personal&limit=1";
    EXPECT_TRUE(qm::itemList(doc(routes.handle(req))["data"])[0]["created_by_key_id"].isNull());
}

TEST_F(PagesTest, TheKeyListIsBounded) {
    int minted = 0;
    http::Response res;
    for (int i = 0; i < 200; ++i) {
        res = call("POST", "/ui/api/keys", R"({"name":"k)" + std::to_string(i) + R"(","kind":"ci"})");
        if (res.status != 201) break;
        ++minted;
    }
    EXPECT_EQ(minted, 98);  // beside personal and ci
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(errorOf(res), "the account has 100 keys, the most it may have; revoke one first");
}

TEST_F(PagesTest, PageAddressesServeThePageWithItsHeaders) {
    for (const char* path :
         {"/", "/sign-in", "/projects", "/deployments", "/deployments/12", "/runbooks", "/settings/api-keys"}) {
        auto res = call("GET", path, "", "");
        EXPECT_EQ(res.status, 200) << path;
        EXPECT_EQ(res.contentType, "text/html; charset=utf-8") << path;
        EXPECT_NE(res.body.find("<script type=\"module\" src=\"/ui/app.mjs\"></script>"), std::string::npos) << path;
        ASSERT_NE(headerOf(res, "Content-Security-Policy"), nullptr) << path;
        EXPECT_EQ(*headerOf(res, "Content-Security-Policy"),
                  "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        EXPECT_EQ(*headerOf(res, "X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(*headerOf(res, "Referrer-Policy"), "no-referrer");
    }
    // A browser runs a module only when it comes with a JavaScript type.
    size_t modules = 0;
    for (size_t i = 0; i < web::kAssetCount; ++i) {
        const std::string name(web::kAssets[i].name);
        if (!name.ends_with(".mjs")) continue;
        ++modules;
        EXPECT_EQ(call("GET", "/ui/" + name, "", "").contentType, "text/javascript; charset=utf-8") << name;
    }
    EXPECT_GE(modules, 2u);
    EXPECT_EQ(call("GET", "/ui/app.css", "", "").contentType, "text/css; charset=utf-8");
    EXPECT_EQ(call("HEAD", "/ui/app.css", "", "").status, 200);
    auto post = call("POST", "/settings/api-keys", "", "");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(errorOf(post), "method not allowed; use GET");
    // A mistyped address gets the page, which says "Not found", as a 404.
    for (const char* path : {"/deployments/x", "/deployments/1/2", "/settings", "/projects/", "/api-keys"}) {
        auto res = call("GET", path, "", "");
        EXPECT_EQ(res.status, 404) << path;
        EXPECT_EQ(res.contentType, "text/html; charset=utf-8") << path;
        EXPECT_NE(headerOf(res, "Content-Security-Policy"), nullptr) << path;
    }
    // An address with escapes the API would decode is sent to the page's
    // plain address, as the API reads it ("/api/v1/deployments/%31" is
    // deployment 1); escapes that make no page address stay a 404.
    const std::tuple<const char*, const char*, int, const char*> escaped[] = {
        {"/deployments/%31", "", 308, "/deployments/1"},
        {"/deployments/%31%32", "state=failed&before=9", 308, "/deployments/12?state=failed&before=9"},
        {"/%70rojects", "", 308, "/projects"},
        {"/settings/api%2Dkeys", "", 308, "/settings/api-keys"},
        {"/deployments/%2F1", "", 404, ""},
        {"/deployments/%3", "", 404, ""},
        {"/deployments/x%31", "", 404, ""},
    };
    for (const auto& [path, query, status, location] : escaped) {
        http::Request req;
        req.method = "GET";
        req.path = path;
        req.query = query;
        auto res = routes.handle(req);
        EXPECT_EQ(res.status, status) << path;
        const std::string* where = headerOf(res, "Location");
        EXPECT_EQ(where ? *where : "", location) << path;
    }
    EXPECT_EQ(call("GET", "/api/v1/deployments/%31").status, 200);
    // Files, the API, and other methods get the API's 404, in its shape.
    for (auto [method, path] :
         std::initializer_list<std::pair<const char*, const char*>>{{"GET", "/ui/nothing.js"},
                                                                    {"GET", "/ui/index.html"},
                                                                    {"GET", "/ui/"},
                                                                    {"GET", "/api/v2/whoami"},
                                                                    {"GET", "/api"},
                                                                    {"POST", "/settings"},
                                                                    {"DELETE", "/deployments/x"}}) {
        auto res = call(method, path, "", "");
        EXPECT_EQ(res.status, 404) << path;
        EXPECT_EQ(errorOf(res), std::string("no such endpoint: ") + method + " " + path);
    }
    // The JSON API keeps its headers as they were.
    EXPECT_EQ(headerOf(call("GET", "/api/v1/whoami"), "Content-Security-Policy"), nullptr);
}

// What the policy forbids must not be needed: no inline script or style in
// the page, and no markup built from text anywhere in the script.
TEST(PageAssets, NoInlineCodeAndNoMarkupFromText) {
    std::string html, js;
    for (size_t i = 0; i < web::kAssetCount; ++i) {
        if (web::kAssets[i].name == "index.html") html = web::kAssets[i].body;
        if (web::kAssets[i].name.ends_with(".mjs")) js += web::kAssets[i].body;  // every module of the script
    }
    ASSERT_FALSE(html.empty());
    ASSERT_FALSE(js.empty());
    std::smatch m;
    for (auto it = html.cbegin(); std::regex_search(it, html.cend(), m, std::regex("<script[^>]*>"));
         it = m[0].second) {
        EXPECT_NE(m.str().find(" src="), std::string::npos) << m.str();
    }
    EXPECT_EQ(html.find("<style"), std::string::npos);
    EXPECT_EQ(html.find("style="), std::string::npos);
    EXPECT_FALSE(std::regex_search(html, std::regex(" on[a-z]+=")));
    for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "new Function",
                             "setAttribute('style'", "localStorage", "document.cookie"}) {
        EXPECT_EQ(js.find(sink), std::string::npos) << sink;
    }
}

}  // namespace
}  // namespace sandbox::testing
