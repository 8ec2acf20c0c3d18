// End to end through the built library: the real tavolin module and Debian's yt-dlp in the
// embedded runtime, against a page served on 127.0.0.1.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <json/json.h>

#include "ExtractorTestSupport.h"
#include "interface/ferrotune_callbacks.h"
#include "support/Command.h"
#include "support/TestServer.h"
#include "support/Wait.h"

namespace {

using ftest::CallbackEvent;
using Event = ftest::CallbackEvent;

// The shared library as a host loads it.
struct Library {
    // The struct has no destructor and nothing here closes the handle. A later dlopen of the same
    // path in one process yields the same loaded library, with whatever state it holds.
    void* handle = nullptr;
    Library() {
        // RTLD_NOW resolves every symbol at once, so an unresolved one fails here and not in the
        // middle of a test. RTLD_LOCAL keeps the library's symbols out of the global scope, which
        // is why the tests look each function up by name.
        handle = dlopen(FT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle, nullptr) << dlerror();
    }
    // F has to match the exported function's real signature, since nothing checks the cast. A name
    // the library does not export gives null; the download tests use that to detect a build
    // without the engine.
    template <class F>
    F fn(const char* name) {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
};

// A running library over a fresh data root, with a web folder that holds one page, one video and
// one audio file. Members are destroyed in reverse order, so the server goes before the data root
// whose folder it serves.
struct Site {
    ftx::DataRoot data{"ft-real"};
    std::string www;
    ftest::TestServer server;
    Library lib;

    Site() {
        www = data.root + "/www";
        fs::create_directories(www);
        // The clip carries picture and sound in one file, so the page's video can be answered as a
        // single download without a merge. The path is wrapped in single quotes for the shell and
        // so must not contain one itself.
        std::string clip = "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi "
                           "-i sine=frequency=440:sample_rate=44100 -t 2 -c:v libx264 -pix_fmt yuv420p "
                           "-c:a aac -shortest '" + www + "/clip.mp4'";
        std::string tone = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 "
                           "-c:a aac '" + www + "/tone.m4a'";
        // These are EXPECT and not ASSERT because gtest's fatal assertions return from the
        // enclosing function and cannot be used in a constructor.
        EXPECT_EQ(std::system(clip.c_str()), 0);
        EXPECT_EQ(std::system(tone.c_str()), 0);
        ftx::writeFile(www + "/page.html",
                       "<html><head><title>Demo clip</title></head><body>"
                       "<video controls><source src=\"clip.mp4\" type=\"video/mp4\"></video>"
                       "<audio controls><source src=\"tone.m4a\" type=\"audio/mp4\"></audio>"
                       "</body></html>");
        server.serveFolder(www);
        data.layRuntime();
        data.layRealScripts();
        // The callbacks go in before the first library call, so that nothing this call sets off is
        // missed. The runtime and scripts are already in the data root when its path is handed
        // over below.
        ftx::recorder().installInto(lib.handle);
        lib.fn<void (*)(const char*)>("checkUpdateYoutbueDl")(data.root.c_str());
    }
    // Waits for the event that matches both kind and task id, so a test may start several tasks
    // and collect their results in any order. A time-out is a non-fatal failure: the test goes on
    // with the event built here, so callers check its code or text as well.
    Event await(int id, CallbackEvent::Kind kind, int timeoutMs = 60000) {
        Event e{kind};
        EXPECT_TRUE(ftx::recorder().waitForEvent(kind, id, timeoutMs, &e))
            << "no " << ftest::kindName(kind) << " callback for " << id;
        return e;
    }
    // Starts a page parse without cookies, the second argument being the cookie string. The
    // returned id is what await matches the Parse event against.
    int parse(const std::string& url) {
        return lib.fn<int (*)(const char*, const char*)>("parseUtubedlUrl")(url.c_str(), "");
    }
};

// Text that is not valid JSON is recorded as a failure together with the text. A member missing
// from an object reads as null, which converts to "" or 0, so a later comparison fails instead of
// crashing.
Json::Value json(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
    return v;
}

using ParseUrlFn = int (*)(int, const char*, int, const char*, const char*, const char*, const char*, bool,
                           const char*);
using DownloadFileFn = int (*)(const char*, const char*, bool, int, int, const char*);

// Downloads what a download-format answer names, as a host does, and waits for the task's
// done callback (-1; a merge also sends one from its media job first).
bool downloadAnswer(Site& s, const Json::Value& answer, int dones) {
    // Null means the build exports no download engine. The callers skip the test before they get
    // here, so false normally stands for a time-out.
    auto downloadFile = s.lib.fn<DownloadFileFn>("downloadFile");
    if (!downloadFile) return false;
    // url and savePath go in exactly as answered. For a merge each holds two parts joined by ';',
    // and the library has to split them itself.
    int id = downloadFile(answer["url"].asString().c_str(), answer["savePath"].asString().c_str(), false,
                          answer["flags"].asInt(), answer["bitrate"].asInt(), "");
    // dones is the total to wait for: 1 for a single file, 2 for a merge. Passing 1 for a merge
    // could end the wait at the media job's event, before the merged file is finished.
    return ftx::recorder().waitForCount(CallbackEvent::Done, id, dones, 60000, ftest::CallbackRecorder::isWholeTask);
}

// Prints one line per stream in file order, so a file with picture first and sound second gives
// "video\naudio\n".
std::string streamTypes(const std::string& path) {
    return ftest::runCommand("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + path + "'");
}

TEST(RealModule, PageBecomesFormats) {
    Site s;
    // The event code is asserted before the text is used, and the list sizes before any element is
    // read. Otherwise one failed parse would show up as a string of unrelated mismatches.
    Event e = s.await(s.parse(s.server.httpUrl("/page.html")), CallbackEvent::Parse);
    ASSERT_EQ(e.code, FT_EXTRACT_OK) << e.text;
    Json::Value v = json(e.text);
    EXPECT_EQ(v["info"]["title"].asString(), "Demo clip");
    // A missing key reads as null and fails isString, so this checks both that the three keys
    // exist and that they are texts, the numeric-sounding ones included.
    for (const char* key : {"duration", "thumbnail", "view_count"}) EXPECT_TRUE(v["info"][key].isString());
    ASSERT_EQ(v["videos"].size(), 1u);
    ASSERT_EQ(v["audios"].size(), 1u);
    const Json::Value& video = v["videos"][0];
    EXPECT_EQ(video["url"].asString(), s.server.httpUrl("/clip.mp4"));
    EXPECT_EQ(video["ext"].asString(), "mp4");
    // The page states no size, so a value equal to the file's length must have been learned from
    // the server.
    EXPECT_EQ(video["size"].asInt64(), int64_t(fs::file_size(s.www + "/clip.mp4")));
    EXPECT_EQ(video["flags"].asInt(), FT_FLAG_SINGLE);
    EXPECT_EQ(video["downloadUrl"].asString(), s.server.httpUrl("/clip.mp4"));
    // The test asks for the key alone and not its value, because the page does not tell the
    // height. The same goes for the bitrate below.
    EXPECT_TRUE(video.isMember("height"));
    const Json::Value& audio = v["audios"][0];
    EXPECT_EQ(audio["url"].asString(), s.server.httpUrl("/tone.m4a"));
    EXPECT_EQ(audio["ext"].asString(), "m4a");
    EXPECT_TRUE(audio.isMember("bitrate"));
}

// A failed parse still answers with JSON: the code object carries the mark and the library's own
// message, and data stays an object, so a host can read both without a special case.
TEST(RealModule, MissingPageReportsTheLibrarysError) {
    Site s;
    Event e = s.await(s.parse(s.server.httpUrl("/missing.html")), CallbackEvent::Parse);
    EXPECT_EQ(e.code, FT_EXTRACT_FAILED);
    Json::Value v = json(e.text);
    EXPECT_EQ(v["code"]["error"].asString(), FT_EXTRACT_MARK_ERROR);
    EXPECT_NE(v["code"]["msg"].asString().find("HTTP Error 404"), std::string::npos) << e.text;
    EXPECT_TRUE(v["data"].isObject());
}

// All four requests are started before the first wait, and each is recognised by its id. The first
// argument picks the type, 2 for video and 1 for music, and the third is the wanted quality: 720
// for the video, 128 for the music.
TEST(RealModule, DownloadFormatsPickByTypeAndQuality) {
    Site s;
    auto parseUrl = s.lib.fn<int (*)(int, const char*, int, const char*, const char*, const char*,
                                     const char*, bool, const char*)>("parseUrl");
    std::string page = s.server.httpUrl("/page.html");
    int video = parseUrl(2, page.c_str(), 720, "vtt", "", s.www.c_str(), "", true, "pv");
    int music = parseUrl(1, page.c_str(), 128, "vtt", "", "", "", true, "pm");
    // Here the options travel inside the URL text: each starts with a double quote, and '*' parts
    // its name from its value. The answer must be the same audio file that type 1 gets.
    int request = s.lib.fn<int (*)(const char*, const char*)>("requestFromRemoteWwebServer")(
        (page + "\"type*music\"quality*low").c_str(), "");
    int broken = parseUrl(2, s.server.httpUrl("/missing.html").c_str(), 720, "", "", "", "", true, "pb");
    Json::Value v = json(s.await(video, CallbackEvent::Remote).text);
    EXPECT_EQ(v["url"].asString(), s.server.httpUrl("/clip.mp4"));
    EXPECT_EQ(v["flags"].asInt(), FT_FLAG_SINGLE);
    // The path is the folder passed in, then the title, then the chosen file's extension: www,
    // "/Demo clip", ".mp4".
    EXPECT_EQ(v["savePath"].asString(), s.www + "/Demo clip.mp4");
    EXPECT_EQ(v["param"].asString(), "pv");
    v = json(s.await(music, CallbackEvent::Remote).text);
    EXPECT_EQ(v["url"].asString(), s.server.httpUrl("/tone.m4a"));
    v = json(s.await(request, CallbackEvent::Remote).text);
    EXPECT_EQ(v["url"].asString(), s.server.httpUrl("/tone.m4a"));
    // On failure the text is not JSON but the caller's last argument handed back, here "pb", so it
    // must not go through json(). A successful answer carries the same argument in its param
    // member.
    Event e = s.await(broken, CallbackEvent::Remote);
    EXPECT_EQ(e.code, FT_EXTRACT_REQUEST_FAILED);
    EXPECT_EQ(e.text, "pb");
}

TEST(RealModule, SiteListsClassifyUrls) {
    Site s;
    // The site-list task runs before any page parse queued after it.
    s.await(s.parse(s.server.httpUrl("/page.html")), CallbackEvent::Parse);
    auto supported = s.lib.fn<bool (*)(const char*)>("isUrlInSupportedSites");
    auto playlist = s.lib.fn<bool (*)(const char*)>("isSearchlistUrl");
    auto mixed = s.lib.fn<bool (*)(const char*)>("isSearchMixedUlr");
    auto tagged = s.lib.fn<bool (*)(const char*, const char*)>("isLoginCookiesTagMatched");
    EXPECT_TRUE(supported("https://vimeo.com/76979871"));
    EXPECT_TRUE(supported("https://www.dailymotion.com/video/x7tgad0"));
    EXPECT_FALSE(supported("http://127.0.0.1/page.html"));
    // Public suffixes are no sites: a URL under one is not supported for that alone.
    EXPECT_FALSE(supported("https://shop-example.co.uk/watch"));
    EXPECT_FALSE(supported("https://loja-exemplo.com.br/video/1"));
    EXPECT_FALSE(supported("https://www.planet.de/video"));
    // This host shares the co.uk ending with the unsupported shop above, so the match has to rest
    // on more than the last two labels.
    EXPECT_TRUE(supported("https://www.bbc.co.uk/iplayer/episode/b0000000"));
    EXPECT_TRUE(supported("https://tvplus.m-net.de/watch/x/1"));
    EXPECT_TRUE(playlist("https://www.youtube.com/playlist?list=PL1"));
    // A single video is no playlist. With a list parameter added, the same watch URL counts as
    // mixed.
    EXPECT_FALSE(playlist("https://www.youtube.com/watch?v=a"));
    EXPECT_TRUE(mixed("https://www.youtube.com/watch?v=a&list=PL1"));
    // The tag comparison is case sensitive, as the pair of calls shows: only the capital A
    // differs.
    EXPECT_TRUE(tagged("https://www.youtube.com/watch?v=a", "age_restricted"));
    EXPECT_FALSE(tagged("https://www.youtube.com/watch?v=a", "Age_restricted"));
    // The Sites event is counted over everything recorded because there is no id here to wait for.
    // One start of the library has to send the list once, not again for the parse.
    int sites = 0;
    for (auto& e : ftx::recorder().events()) sites += e.kind == CallbackEvent::Sites;
    EXPECT_EQ(sites, 1);
}

TEST(RealModule, OnlyWebMediaIsListedAndChosen) {
    // A remote page's file: and javascript: links are no formats: neither listed nor chosen.
    Site s;
    // Of the three sources only the last, a relative link, resolves to an http URL. The unwanted
    // ones come first, so taking the first source would fail the test.
    ftx::writeFile(s.www + "/local.html",
                   "<html><head><title>Local links</title></head><body><video controls>"
                   "<source src=\"file:///etc/passwd\" type=\"video/mp4\">"
                   "<source src=\"javascript:alert(1)\" type=\"video/mp4\">"
                   "<source src=\"clip.mp4\" type=\"video/mp4\"></video></body></html>");
    // With its one source ruled out, this page has nothing left to offer and must end as a
    // failure, not as a success with empty lists.
    ftx::writeFile(s.www + "/only-local.html",
                   "<html><head><title>Only local</title></head><body><video controls>"
                   "<source src=\"file:///etc/passwd\" type=\"video/mp4\"></video></body></html>");
    const std::string page = s.server.httpUrl("/local.html");
    int parsed = s.parse(page);
    int onlyLocal = s.parse(s.server.httpUrl("/only-local.html"));
    // This goes through the format choice and not the listing, so the filter has to hold on both
    // paths. The wanted 1080 exceeds the clip's 240 lines, and the clip must still be chosen.
    int chosen = s.lib.fn<ParseUrlFn>("parseUrl")(2, page.c_str(), 1080, "", "", "", "", true, "pl");
    Event e = s.await(parsed, CallbackEvent::Parse);
    ASSERT_EQ(e.code, FT_EXTRACT_OK) << e.text;
    Json::Value v = json(e.text);
    ASSERT_EQ(v["videos"].size(), 1u) << e.text;
    EXPECT_EQ(v["videos"][0]["url"].asString(), s.server.httpUrl("/clip.mp4"));
    // The whole answer text is searched, so such a link would be caught in any field, not just in
    // url.
    EXPECT_EQ(e.text.find("file:"), std::string::npos);
    EXPECT_EQ(e.text.find("javascript:"), std::string::npos);
    e = s.await(onlyLocal, CallbackEvent::Parse);
    EXPECT_EQ(e.code, FT_EXTRACT_FAILED);
    EXPECT_EQ(json(e.text)["code"]["msg"].asString(), "the page lists no http or https media") << e.text;
    e = s.await(chosen, CallbackEvent::Remote);
    ASSERT_EQ(e.code, FT_EXTRACT_OK) << e.text;
    EXPECT_EQ(json(e.text)["url"].asString(), s.server.httpUrl("/clip.mp4"));
}

// The limit is set before Site exists, because building Site makes the first library call.
TEST(RealModule, SlowPagesEndAtTheCallTimeLimit) {
    // A page that trickles never trips the socket time-out: the call's own limit ends it as a
    // stalled page ends, and the pages queued behind it are served.
    setenv("FERROTUNE_PAGE_TIME_LIMIT", "3", 1);  // read when the module is imported
    Site s;
    // The 150 spaces pad the page to 263 characters, so a trickled reply lasts far beyond the
    // three-second limit while data keeps arriving.
    const std::string html = "<html><head><title>Slow</title></head><body>" + std::string(150, ' ') +
                             "<video><source src=\"clip.mp4\" type=\"video/mp4\"></video></body></html>";
    // Each would take 100 s or more.
    const ftest::Reply trickled = ftest::Reply().body(html).header("Content-Type", "text/html").rate(2);
    s.server.route("/stalled.html", ftest::Reply().body(html).stall(120000));
    s.server.route("/trickled.html", trickled);
    // The copy keeps the slow rate and adds the header, so the limit must also hold where the
    // client expects a compressed body.
    s.server.route("/gzipped.html", ftest::Reply(trickled).header("Content-Encoding", "gzip"));
    // The path is kept beside the id so that a failure names the page it belongs to.
    std::vector<std::pair<std::string, int>> slow;
    for (const char* path : {"/stalled.html", "/trickled.html", "/gzipped.html"})
        slow.emplace_back(path, s.parse(s.server.httpUrl(path)));
    // Queued last on purpose: its result can arrive only if the slow pages before it did not block
    // the queue.
    int after = s.parse(s.server.httpUrl("/missing.html"));
    for (const auto& p : slow) {
        // Left to run its course, each reply would outlast this 60 s wait, so an answer in time
        // shows that the library ended the call.
        Event e = s.await(p.second, CallbackEvent::Parse, 60000);
        EXPECT_EQ(e.code, FT_EXTRACT_FAILED) << p.first;
        EXPECT_NE(json(e.text)["code"]["msg"].asString().find("timed out"), std::string::npos)
            << p.first << ": " << e.text;
    }
    // The page does not exist, so failure is the expected result. What counts is that it is served
    // at all.
    EXPECT_EQ(s.await(after, CallbackEvent::Parse, 60000).code, FT_EXTRACT_FAILED);
}

TEST(RealModule, PageTextWithoutSchemeIsParsedAsAPage) {
    // A page parse stays a page parse whatever its text looks like: without a scheme it is
    // tried as https and then as http (this server speaks only http).
    Site s;
    // The host name and colon at the front could be mistaken for a scheme, which makes this a
    // harder case than a plain domain.
    const std::string bare = "localhost:" + std::to_string(s.server.httpPort()) + "/page.html";
    Event e = s.await(s.parse(bare), CallbackEvent::Parse);
    ASSERT_EQ(e.code, FT_EXTRACT_OK) << e.text;
    Json::Value v = json(e.text);
    EXPECT_EQ(v["info"]["title"].asString(), "Demo clip");
    EXPECT_EQ(v["videos"].size(), 1u);
    // Not one Search event may exist, under any id: the text must not have been treated as a
    // search phrase along the way.
    for (auto& x : ftx::recorder().events()) EXPECT_NE(x.kind, CallbackEvent::Search);
}

// A merge answer joins its URLs and its save paths with ';'. One that came from a title or a file
// name would therefore split a single download into two parts, so it has to be replaced or encoded
// first.
TEST(RealModule, SeparatorsInTitlesAndUrlsNeverReachTheDownloadTexts) {
    Site s;
    fs::copy_file(s.www + "/clip.mp4", s.www + "/clip;1.mp4");
    ftx::writeFile(s.www + "/semi.html",
                   "<html><head><title>clip; part 1</title></head><body>"
                   "<video controls><source src=\"clip;1.mp4\" type=\"video/mp4\"></video></body></html>");
    const std::string dl = s.data.root + "/dl";
    fs::create_directories(dl);
    const std::string page = s.server.httpUrl("/semi.html");
    auto parseUrl = s.lib.fn<ParseUrlFn>("parseUrl");
    int video = parseUrl(2, page.c_str(), 720, "", "", dl.c_str(), "", true, "v");
    int music = parseUrl(1, page.c_str(), 128, "", "", dl.c_str(), "", true, "m");
    Json::Value v = json(s.await(video, CallbackEvent::Remote).text);
    // The library names the page's one clip "<title> (1)"; the ';' becomes a full-width one.
    std::string title = v["title"].asString();
    // rfind with position 0 tests for a prefix. The rest of the title is left open because the
    // library adds to it.
    ASSERT_EQ(title.rfind("clip; part 1", 0), 0u) << title;
    // "clip;" is five characters, so substr(5) keeps what follows it. For "clip; part 1 (1)" that
    // is " part 1 (1)", and the expected name is "clip", the three UTF-8 bytes of the full-width
    // semicolon, " part 1 (1)" and ".mp4".
    EXPECT_EQ(v["savePath"].asString(), dl + "/clip\xef\xbc\x9b" + title.substr(5) + ".mp4");
    // In the URL the character is percent-encoded instead of replaced, because the address must
    // still lead to the same file on the server.
    EXPECT_EQ(v["url"].asString(), s.server.httpUrl("/clip%3B1.mp4"));
    EXPECT_EQ(v["quality"].asInt(), 720);  // the page does not tell: the one asked for
    Json::Value m = json(s.await(music, CallbackEvent::Remote).text);
    EXPECT_EQ(m["flags"].asInt(), FT_FLAG_MP3);  // the video, converted to mp3 at the bitrate asked for
    EXPECT_EQ(m["quality"].asInt(), 128);
    EXPECT_EQ(m["url"].asString().find(';'), std::string::npos);
    // The skip comes after the answer checks, so those run in builds without the engine too.
    if (!s.lib.fn<DownloadFileFn>("downloadFile")) GTEST_SKIP() << "this build has no download engine";
    ASSERT_TRUE(downloadAnswer(s, v, 1));
    // The source was copied from clip.mp4, so equal bytes prove that the encoded URL fetched the
    // right file and that it was stored unchanged under the replaced name.
    EXPECT_EQ(ftx::readFile(v["savePath"].asString()), ftx::readFile(s.www + "/clip.mp4"));
}

TEST(RealModule, MergePartsSharingAnExtensionGetTheirOwnSavePaths) {
    // VP9 video and Opus audio, both WebM: the download merges them into the video's path.
    Site s;
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -t 2 -c:v libvpx-vp9 "
                           "-deadline realtime -cpu-used 8 -b:v 200k '" + s.www + "/v.webm'").c_str()), 0);
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i sine=sample_rate=48000 -t 2 -c:a libopus '" + s.www +
                           "/a.webm'").c_str()), 0);
    // The type attributes are in single quotes because the codecs value inside them needs double
    // quotes.
    ftx::writeFile(s.www + "/split.html",
                   "<html><head><title>Split clip</title></head><body>"
                   "<video controls><source src=\"v.webm\" type='video/webm; codecs=\"vp9\"'></video>"
                   "<audio controls><source src=\"a.webm\" type='audio/webm; codecs=\"opus\"'></audio>"
                   "</body></html>");
    const std::string dl = s.data.root + "/dl";
    fs::create_directories(dl);
    const std::string page = s.server.httpUrl("/split.html");
    int id = s.lib.fn<ParseUrlFn>("parseUrl")(2, page.c_str(), 720, "", "", dl.c_str(), "", true, "p");
    Json::Value v = json(s.await(id, CallbackEvent::Remote).text);
    // Video comes first and audio second, and the save paths below follow the same order, so the
    // parts pair up by position.
    EXPECT_EQ(v["url"].asString(), s.server.httpUrl("/v.webm") + ";" + s.server.httpUrl("/a.webm"));
    EXPECT_EQ(v["flags"].asInt(), FT_FLAG_MERGE);
    const std::string videoPath = dl + "/Split clip.webm";
    // Title and extension alone would name both parts "Split clip.webm", and one would overwrite
    // the other. The ".audio" before the extension keeps them apart.
    EXPECT_EQ(v["savePath"].asString(), videoPath + ";" + dl + "/Split clip.audio.webm");
    if (!s.lib.fn<DownloadFileFn>("downloadFile")) GTEST_SKIP() << "this build has no download engine";
    ASSERT_TRUE(downloadAnswer(s, v, 2));
    // Both streams in the file at the video's path show that the merge took place and where its
    // result went.
    EXPECT_EQ(streamTypes(videoPath), "video\naudio\n");
}

TEST(RealModule, ProxyAndCookiesReachTheSite) {
    Site s;
    // Nothing listens on port 1: the page is only reachable through the proxy.
    ftest::TestServer proxy;  // serves the path of any absolute URL from the folder
    proxy.serveFolder(s.www);
    // The proxy is set before the parse starts, so that the very first request already goes
    // through it.
    s.lib.fn<void (*)(const char*, const char*)>("setProxyServer")(proxy.httpUrl("").c_str(), "");
    int id = s.lib.fn<int (*)(const char*, const char*)>("parseUtubedlUrl")(
        "http://127.0.0.1:1/page.html", "SID=secret42");
    Event e = s.await(id, CallbackEvent::Parse);
    ASSERT_EQ(e.code, FT_EXTRACT_OK) << e.text;
    // The media link has to name the site's own address, not the proxy's, although every byte came
    // from the proxy.
    EXPECT_EQ(json(e.text)["videos"][0]["url"].asString(), "http://127.0.0.1:1/clip.mp4");
    // The proxy may see several requests for one parse, so each flag is gathered over all of them.
    bool sawCookie = false, sawProxyForm = false;
    for (const auto& request : proxy.requests()) {
        const std::string head = request.head();
        sawCookie |= head.find("Cookie: SID=secret42") != std::string::npos;
        // A proxied request names the absolute URL in its first line, where a direct one would
        // have just the path. Matching at position 0 ties the check to that line.
        sawProxyForm |= head.find("GET http://127.0.0.1:1/page.html") == 0;
    }
    EXPECT_TRUE(sawCookie);
    EXPECT_TRUE(sawProxyForm);
    // The fixture's own server offers the same page, so an empty log shows that the answer did not
    // come from there.
    EXPECT_TRUE(s.server.requests().empty());
    // The host's cookies are neither handed back nor left in the result file.
    EXPECT_EQ(e.text.find("secret42"), std::string::npos);
    EXPECT_EQ(ftx::readFile(s.data.quenby() + "results/parse.json").find("secret42"), std::string::npos);
}

TEST(RealModule, HostCookiesGoOnlyToThePageSite) {
    Site s;
    // Two made-up sites, both reached through the proxy on 127.0.0.1: the page on one, its
    // media on the other. The host's cookies belong to the page's site alone.
    ftx::writeFile(s.www + "/cross.html",
                   "<html><head><title>Cross</title></head><body><video controls>"
                   "<source src=\"http://cdn-b.test/clip.mp4\" type=\"video/mp4\"></video></body></html>");
    ftest::TestServer proxy;
    proxy.serveFolder(s.www);
    s.lib.fn<void (*)(const char*, const char*)>("setProxyServer")(proxy.httpUrl("").c_str(), "");
    int id = s.lib.fn<int (*)(const char*, const char*)>("parseUtubedlUrl")(
        "http://site-a.test/cross.html", "SID=secret42");
    Event e = s.await(id, CallbackEvent::Parse);
    ASSERT_EQ(e.code, FT_EXTRACT_OK) << e.text;
    Json::Value v = json(e.text);
    EXPECT_EQ(v["videos"][0]["url"].asString(), "http://cdn-b.test/clip.mp4");
    // The media host is made up, so the right size can have been learned only through the proxy.
    EXPECT_EQ(v["videos"][0]["size"].asInt64(), int64_t(fs::file_size(s.www + "/clip.mp4")));
    int pageWithCookie = 0, media = 0;
    for (const auto& request : proxy.requests()) {
        const std::string head = request.head();
        // The leading space matches the URL where it follows the method, so the check does not
        // depend on whether that is GET or HEAD.
        if (head.find(" http://site-a.test/") != std::string::npos)
            pageWithCookie += head.find("Cookie: SID=secret42") != std::string::npos;
        if (head.find(" http://cdn-b.test/") != std::string::npos) {
            ++media;
            // The search is for the cookie's value alone, so it would be found under any header
            // name.
            EXPECT_EQ(head.find("secret42"), std::string::npos) << head;
        }
    }
    // Without these two minimums the test could pass with no matching request seen, since the
    // check inside the loop would not have run.
    EXPECT_GE(pageWithCookie, 1);
    EXPECT_GE(media, 1);  // the size probe went to the media site
}

TEST(RealModule, FormatUrlDownloads) {
    Site s;
    auto downloadFile = s.lib.fn<int (*)(const char*, const char*, bool, int, int, const char*)>("downloadFile");
    if (!downloadFile) GTEST_SKIP() << "this build has no download engine";
    Event e = s.await(s.parse(s.server.httpUrl("/page.html")), CallbackEvent::Parse);
    ASSERT_EQ(e.code, FT_EXTRACT_OK);
    Json::Value v = json(e.text);
    const Json::Value& video = v["videos"][0];
    std::string save = s.data.root + "/saved.mp4";
    // The host's route from a parsed list: downloadUrl and flags are taken straight from the
    // entry. The bitrate is 0 because a single file is saved without conversion.
    int id = downloadFile(video["downloadUrl"].asString().c_str(), save.c_str(), false,
                          video["flags"].asInt(), 0, "");
    ASSERT_TRUE(ftx::recorder().waitForCount(CallbackEvent::Done, id, 1, 60000, ftest::CallbackRecorder::isWholeTask));
    // Equal bytes, not merely a playable file: a single download must not re-encode or repackage
    // what the server sent.
    EXPECT_EQ(ftx::readFile(save), ftx::readFile(s.www + "/clip.mp4"));
}

}  // namespace
