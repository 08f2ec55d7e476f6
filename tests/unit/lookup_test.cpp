/*
 * Runs the project, environment, release and runbook lookups on canned JSON and compares both what
 * they find and the exact text of their errors. Project and runbook lookups talk to a scripted
 * transport, so their tests also compare the requests sent. Environment and release lookups search
 * a project detail that is already decoded and send nothing. In tables that mix hits and misses, a
 * null pointer in the expected column selects the failure branch.
 */
#include "lookup/lookup.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/text.hpp"
#include "support/expect.hpp"
#include "support/scripted_transport.hpp"

namespace qm {
namespace {

using qmtest::errorOf;

// The root of `text`, decoded; the document is kept until the tests end.
Value parse(const char* text) {
    // Static, because the returned Value refers to its document and is used after this call has
    // ended.
    static std::vector<Document> kept;
    auto v = parseJSON(text);
    EXPECT_TRUE(v.has_value()) << text;
    // EXPECT_TRUE records a failure but does not stop the function, so this return keeps the lines
    // below from dereferencing an empty result.
    if (!v) return Value();
    kept.push_back(std::move(*v));
    // The root is taken from the stored document, since `v` has been moved from by now.
    return kept.back().root();
}

// Runs findProject against a scripted list reply (and detail reply, when
// the lookup gets that far).
struct ProjectRun {
    Result<Value> result;  // a view into `found`
    std::vector<std::string> calls;
    DocumentPart found;
};

ProjectRun runFindProject(const char* listBody, std::string_view ref,
                          const char* detailBody = R"({"data":{"slug":"found"}})") {
    qmunit::ScriptedTransport t;
    // Both replies are queued even for lookups that stop after the list; the detail reply is then
    // left unused, and `calls` shows how far the lookup got.
    t.reply(200, listBody).reply(200, detailBody);
    Client c = qmunit::makeClient(t);
    auto r = findProject(c, ref);
    if (!r) return {std::unexpected(std::move(r.error())), t.calls(), {}};
    // Braced initialisers run left to right, so the value is read before `*r` is moved into
    // `found`. The calls are copied out because the transport ends with this function.
    return {r->value(), t.calls(), std::move(*r)};
}

// The first element that matches by any of its three fields wins; there is no separate pass for
// slugs, then names, then ids. With "web", project 1 matches by name before project 2 is tried by
// slug, so the detail request goes to /projects/1. The comparison is of whole text and
// case-sensitive: "7" finds the numeric id 7, while "7.0", "ALPHA" and "alp" find nothing.
TEST(FindProject, MatchesBySlugNameOrIdInListOrder) {
    const char* list = R"({"data":[
        {"id":1,"slug":"alpha","name":"web"},
        {"id":2,"slug":"web","name":"Second"},
        {"id":"07","slug":"","name":"Seven"},
        {"id":12.5,"slug":"half","name":"Half"},
        {"slug":"noid","name":"No Id"},
        {"id":7,"slug":"seven","name":"Number"}]})";
    struct {
        const char* ref;
        const char* detailPath;  // nullptr: not found
    } cases[] = {
        {"alpha", "/api/v1/projects/1"},
        {"web", "/api/v1/projects/1"},  // the first project's name beats the second's slug
        {"Second", "/api/v1/projects/2"},
        {"2", "/api/v1/projects/2"},
        {"07", "/api/v1/projects/07"},   // a text id is matched and sent as it is
        {"", "/api/v1/projects/07"},     // the empty slug matches an empty reference
        {"12", "/api/v1/projects/12"},   // 12.5 rounds half to even
        {"No Id", "/api/v1/projects/"},  // no id: nothing after the slash
        {"7", "/api/v1/projects/7"},
        {"7.0", nullptr},
        {"ALPHA", nullptr},
        {"alpha ", nullptr},
        {"alp", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        auto run = runFindProject(list, c.ref);
        if (c.detailPath) {
            ASSERT_TRUE(run.result.has_value()) << errorOf(run.result).message;
            // The list has no slug "found", so this value shows that the result comes from the
            // detail reply and not from the matched list element.
            EXPECT_EQ(fieldText((*run.result)["slug"]), "found");
            EXPECT_EQ(run.calls,
                      (std::vector<std::string>{"GET /api/v1/projects", std::string("GET ") + c.detailPath}));
        } else {
            ASSERT_FALSE(run.result.has_value());
            EXPECT_EQ(errorOf(run.result).message, "no project " + quote(c.ref) + " (try: quillmast projects)");
            // A miss ends after the list request; no detail is asked for.
            EXPECT_EQ(run.calls, (std::vector<std::string>{"GET /api/v1/projects"}));
        }
    }
}

// A "data" that is an object, or is absent, counts as an empty list and not as a malformed reply,
// so reference "1" is not found even though the object has id 1. An empty reference matches
// nothing when slug, name and id all hold text. The reference is quoted with escapes, so a quote
// mark or newline in it stays on one line of the message.
TEST(FindProject, NotFoundMessages) {
    struct {
        const char* list;
        const char* ref;
        const char* message;
    } cases[] = {
        {R"({"data":[]})", "web", R"(no project "web" (try: quillmast projects))"},
        {R"({"data":{"id":1}})", "1", R"(no project "1" (try: quillmast projects))"},
        {R"({})", "", R"(no project "" (try: quillmast projects))"},
        {R"({"data":[{"id":1,"slug":"a","name":"b"}]})", "", R"(no project "" (try: quillmast projects))"},
        {R"({"data":[]})", "a\"b\n", R"(no project "a\"b\n" (try: quillmast projects))"},
    };
    for (const auto& c : cases) {
        auto run = runFindProject(c.list, c.ref);
        ASSERT_FALSE(run.result.has_value());
        EXPECT_EQ(errorOf(run.result).message, c.message);
    }
}

TEST(FindProject, MalformedReplies) {
    // An element that is not an object is reported once the walk reaches it.
    auto bad = runFindProject(R"({"data":[{"slug":"a"},3,{"slug":"b"}]})", "b");
    ASSERT_FALSE(bad.result.has_value());
    EXPECT_EQ(errorOf(bad.result).message,
              "malformed response from /api/v1/projects: \"data\" holds an element that is not an object");
    // The 3 stands before the matching "b", so the walk fails there and the detail is never
    // requested.
    EXPECT_EQ(bad.calls.size(), 1u);

    // Elements after the match are never looked at.
    auto early = runFindProject(R"({"data":[{"slug":"a","id":1},"junk",null]})", "a");
    EXPECT_TRUE(early.result.has_value());

    // A detail whose "data" is not an object.
    for (const char* detail : {R"({"data":[1]})", R"({})", R"({"data":"x"})"}) {
        // An array, a missing member and a string give the same message. The 3 in its path is the
        // id of the matched list element.
        auto run = runFindProject(R"({"data":[{"slug":"a","id":3}]})", "a", detail);
        ASSERT_FALSE(run.result.has_value());
        EXPECT_EQ(errorOf(run.result).message, "malformed response from /api/v1/projects/3: \"data\" is not an object");
    }
}

// A failed exchange keeps its own method, path, status and server text. In particular, a 404 on
// the detail is not turned into the "no project" message.
TEST(FindProject, ExchangeErrorsPassUnchanged) {
    qmunit::ScriptedTransport t;
    t.reply(500, R"({"error":"boom"})");
    Client c = qmunit::makeClient(t);
    auto r = findProject(c, "a");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(errorOf(r).message, "GET /api/v1/projects → 500: boom");
    EXPECT_EQ(t.requests.size(), 1u);

    qmunit::ScriptedTransport t2;
    t2.reply(200, R"({"data":[{"slug":"a","id":3}]})").reply(404, R"({"error":"gone"})");
    // The client reaches its transport through a pointer, so it can be switched to a second
    // script, which has to outlive the calls made through it.
    c.transport = &t2;
    r = findProject(c, "a");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(errorOf(r).message, "GET /api/v1/projects/3 → 404: gone");
}

// Environments follow the project rule: the first element that matches by slug, name or id wins,
// so "prod" gives 10 by name ahead of 11 by slug. A missing slug reads as empty, which is why ""
// finds the element with id "012". Ids compare as text, so "12" does not match "012".
TEST(FindEnv, MatchesAndMessages) {
    Value detail = parse(R"({"id":3,"slug":"shop","environments":[
        {"id":10,"slug":"staging","name":"prod"},
        {"id":11,"slug":"prod","name":"Production"},
        {"id":"012","name":"Unslugged"}]})");
    struct {
        const char* ref;
        const char* wantId;  // nullptr: not found
    } cases[] = {
        {"staging", "10"}, {"prod", "10"}, {"Production", "11"}, {"11", "11"},
        {"012", "012"},    {"", "012"},    {"12", nullptr},      {"Prod", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        auto r = findEnv(detail, c.ref);
        if (c.wantId) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->id(), c.wantId);
            // The element itself, not a copy.
            EXPECT_GE(&r->value(), &itemList(detail["environments"]).front());
            // Together the two bounds place the result inside the array owned by `detail`; a
            // copied element would live elsewhere.
            EXPECT_LE(&r->value(), &itemList(detail["environments"]).back());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(errorOf(r).message, "no environment " + quote(c.ref) + " in project shop");
        }
    }

    // An object under "environments" is treated as an empty list, and a missing project slug
    // leaves the message ending after "project ".
    auto noSlug = findEnv(parse(R"({"environments":{}})"), "prod");
    ASSERT_FALSE(noSlug.has_value());
    EXPECT_EQ(errorOf(noSlug).message, "no environment \"prod\" in project ");

    // No request is made here; the path in the message is built from the detail's own id, 3.
    auto bad = findEnv(parse(R"({"id":3,"environments":[[],{"slug":"prod"}]})"), "prod");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(errorOf(bad).message,
              "malformed response from /api/v1/projects/3: \"environments\" holds an element that is not an "
              "object");
}

// Releases match by version or id, and the first element to match either wins. "40" is the id of
// the first release and the version of the third, so the first is returned.
TEST(FindRelease, NewestVersionOrId) {
    Value detail = parse(R"({"slug":"shop","releases":[
        {"id":40,"version":"v1.2","slug":"v9","name":"v9"},
        {"id":41,"version":"v1.10"},
        {"id":"39","version":"40"}]})");
    struct {
        const char* ref;
        const char* wantId;
    } cases[] = {
        {"", "40"},  // the server's first is the newest, whatever the versions say
        {"v1.10", "41"},   {"41", "41"},    {"40", "40"},  // the earlier release's id beats the later one's version
        {"39", "39"},      {"v9", nullptr},  // never by slug or name
        {"V1.2", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        auto r = findRelease(detail, c.ref);
        if (c.wantId) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->id(), c.wantId);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(errorOf(r).message, "no release " + quote(c.ref));
        }
    }
}

// When there is nothing to choose from, the message depends on the reference: an empty one
// suggests the command that makes a first release, using the project's slug, while a named one is
// just reported as not found. A "releases" that is missing or a string counts as an empty list.
TEST(FindRelease, EmptyListsAndBadElements) {
    for (const char* text :
         {R"({"slug":"shop","releases":[]})", R"({"slug":"shop"})", R"({"slug":"shop","releases":"v1"})"}) {
        SCOPED_TRACE(text);
        Value detail = parse(text);
        auto newest = findRelease(detail, "");
        ASSERT_FALSE(newest.has_value());
        EXPECT_EQ(errorOf(newest).message, "project has no releases — run: quillmast release shop");
        auto named = findRelease(detail, "v1");
        ASSERT_FALSE(named.has_value());
        EXPECT_EQ(errorOf(named).message, "no release \"v1\"");
    }

    // With no reference only the first element is looked at.
    EXPECT_TRUE(findRelease(parse(R"({"releases":[{"id":1},7]})"), "").has_value());
    // Here the first element is the bad one, so even an empty reference fails; the valid release
    // behind it is not used instead.
    auto bad = findRelease(parse(R"({"id":"x","releases":[7,{"id":1}]})"), "");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(errorOf(bad).message,
              "malformed response from /api/v1/projects/x: \"releases\" holds an element that is not an object");
}

// The "junk" element sits last, so references that match earlier succeed and only the unmatched
// "Seed" walks far enough to meet it. That makes its error a malformed reply, not "no runbook".
TEST(FindRunbook, SlugOrIdInListOrderAndItsMessages) {
    const Value detail = parse(R"({"id":3,"slug":"shop"})");
    const char* list = R"({"data":[{"id":5,"slug":"seed","name":"migrate"},{"id":6,"slug":"migrate"},"junk"]})";
    struct {
        const char* ref;
        const char* wantId;  // nullptr: the error below
        const char* message;
    } cases[] = {
        {"seed", "5", nullptr},
        {"migrate", "6", nullptr},  // never by name: the second runbook's slug
        {"6", "6", nullptr},
        {"Seed", nullptr,
         "malformed response from /api/v1/runbooks?project_id=3: \"data\" holds an element that is "
         "not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        qmunit::ScriptedTransport t;
        t.reply(200, list);
        Client client = qmunit::makeClient(t);
        auto r = findRunbook(client, detail, c.ref, "Shop");
        // ASSERT rather than EXPECT, because the next line indexes the first call.
        ASSERT_EQ(t.calls().size(), 1u);
        EXPECT_EQ(t.calls()[0], "GET /api/v1/runbooks?project_id=3");
        if (c.wantId) {
            ASSERT_TRUE(r.has_value()) << errorOf(r).message;
            EXPECT_EQ(idText(r->value()["id"]), c.wantId);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(errorOf(r).message, c.message);
        }
    }

    qmunit::ScriptedTransport t;
    t.reply(200, R"({"data":[{"id":5,"slug":"seed"}]})");
    Client client = qmunit::makeClient(t);
    // The hint repeats the last argument, "Shop", as given, and not the slug "shop" from the
    // detail.
    auto none = findRunbook(client, detail, "Seed", "Shop");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(errorOf(none).message, "no runbook \"Seed\" (try: quillmast runbooks Shop)");
}

}  // namespace
}  // namespace qm
