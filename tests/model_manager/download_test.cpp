/*
 * Drives model downloads against a local HTTP and HTTPS server set up once per suite. Each test
 * gives the server files or scripted answers, then writes a catalogue whose addresses point at it
 * under a temporary home. Channel records every progress message, so a test can wait for the first
 * one while the server holds back the rest of a body. Running wraps the asynchronous
 * start_download_model so a test can act while a transfer runs. OtherProcessLock forks a child
 * that holds an flock the way another instance would.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_fixture.h"
#include "common/http_testing.h"
#include "common/paths.h"
#include "config/models_config.h"
#include "model_manager/model_manager.h"
#include "standin_client.h"
#include "test_support.h"

using namespace mx;
using mx::test::read_text;
using mx::test::StandIn;
using mx::test::write_text;
using namespace mx::test;

namespace {

// Thread-safe record of the messages sent on the progress channel, in compact JSON.
class Channel {
  public:
    // Each event is serialized under the lock and every waiter is woken, so wait_for sees the new
    // count. The sink returns true for every event.
    DownloadSink sink() {
        return [this](const DownloadEvent& e) {
            std::lock_guard<std::mutex> g(m_);
            messages_.push_back(serialize_download_event(e));
            cv_.notify_all();
            return true;
        };
    }
    // Returns a copy taken under the lock, so it can be compared while a download thread may still
    // be sending.
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> g(m_);
        return messages_;
    }
    // Blocks until at least `count` messages have arrived and gives up after 60 s. A false result
    // means the count was not reached, which the tests assert on.
    bool wait_for(std::size_t count) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::seconds(60), [&] { return messages_.size() >= count; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> messages_;
};

// Builds an expected Progress message with the same serializer as the real ones. Percent is
// downloaded over total times 100, or 0.0 when total is 0, so progress(6, 10) carries percent
// 60.0.
std::string progress(std::uint64_t downloaded, std::uint64_t total) {
    DownloadEvent e;
    e.progress = {
        downloaded, total,
        total ? static_cast<double>(downloaded) / static_cast<double>(total) * 100.0 : 0.0};
    return serialize_download_event(e);
}

const std::string kComplete = R"({"event":"Complete"})";

// A download on a thread of its own (start_download_model), for a test that acts while it runs.
class Running {
  public:
    // state_ is set by its default initializer before this body runs, so the callback can capture
    // a copy of the shared pointer. The callback records the Status and the id of the thread it
    // ran on, then wakes outcome().
    Running(std::string_view model_id, Channel& channel) {
        start_download_model(std::string(model_id), channel.sink(), [s = state_](Status st) {
            std::lock_guard<std::mutex> g(s->m);
            s->outcome = std::move(st);
            s->thread = std::this_thread::get_id();
            s->cv.notify_all();
        });
    }

    // The download's answer, once it has ended.
    Status outcome() {
        // Waits up to 60 s for the callback. If none comes, an error Status is returned so the
        // test fails instead of hanging.
        std::unique_lock<std::mutex> g(state_->m);
        if (!state_->cv.wait_for(g, std::chrono::seconds(60),
                                 [&] { return state_->outcome.has_value(); }))
            return err("the download did not end within 60 s");
        return *state_->outcome;
    }
    // Waits for the outcome first, so the callback has written the thread id before it is read.
    std::thread::id thread() {
        (void)outcome();
        std::lock_guard<std::mutex> g(state_->m);
        return state_->thread;
    }

  private:
    // Holds everything the callback writes and the test reads, guarded by m. outcome stays empty
    // until the download ends.
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Status> outcome;
        std::thread::id thread;
    };
    // Shared with the task, which may outlive a test that failed early.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Another process, as another instance of the program would be, that takes the lock of a file
// the way a download does and holds it until this object ends.
class OtherProcessLock {
  public:
    // The child opens the file and tries a non-blocking exclusive flock, reports 'y' or 'n'
    // through one pipe, then blocks on the other. The lock lasts as long as the child does.
    explicit OtherProcessLock(const fs::path& path) {
        int ready[2], done[2];
        // `ready` carries the child's one-byte answer. `done` keeps the child waiting until its
        // write end is closed.
        if (::pipe(ready) != 0 || ::pipe(done) != 0) throw std::runtime_error("pipe");
        const std::string name = path.string();
        pid_ = ::fork();
        if (pid_ == 0) {  // only calls that are safe after fork
            ::close(ready[0]);
            ::close(done[1]);
            // Read access is enough for flock. A file that cannot be opened counts as not locked.
            const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            // LOCK_NB makes the attempt fail at once when another process already holds the lock,
            // instead of waiting. That is how the tests tell a running download's file from a free
            // one.
            const char got = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &got, 1);
            char c;
            (void)!::read(done[0], &c, 1);  // until the test lets go
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        // Only the write end of `done` is kept. Closing it gives the child end of file on its
        // read, and then the child exits.
        done_ = done[1];
        char got = 'n';
        // Blocks until the child has tried the lock, so the lock state is settled when the
        // constructor returns. A child that ends without writing reads as not locked.
        locked_ = ::read(ready[0], &got, 1) == 1 && got == 'y';
        ::close(ready[0]);
    }
    // Closing done_ releases the child and waitpid reaps it, so the lock is gone once the
    // destructor returns.
    ~OtherProcessLock() {
        ::close(done_);
        ::waitpid(pid_, nullptr, 0);
    }
    // Not copyable, because two owners would close the same pipe end and wait for the same child
    // twice.
    OtherProcessLock(const OtherProcessLock&) = delete;
    OtherProcessLock& operator=(const OtherProcessLock&) = delete;
    bool locked() const { return locked_; }

  private:
    pid_t pid_ = -1;
    int done_ = -1;
    bool locked_ = false;
};

class DownloadTest : public ::testing::Test {
  protected:
    // One stand-in for the suite: starting one per test cost more than the tests themselves.
    static void SetUpTestSuite() {
        shared_server_ = new StandIn({}, true);
        // The HTTP client trusts the certificate of the server's HTTPS side for the whole suite,
        // so https addresses can be fetched.
        http::testing::trust_certificates(shared_server_->certificate());
    }
    static void TearDownTestSuite() {
        delete shared_server_;
        shared_server_ = nullptr;
    }
    // The shared server outlives every test, so it is reset before each one.
    void SetUp() override { server.reset(); }

    static inline StandIn* shared_server_ = nullptr;
    test::TempHome home;
    // Bound when each test object is built, which happens after SetUpTestSuite has created the
    // server.
    StandIn& server = *shared_server_;

    std::string file_url(const std::string& name) { return server.base_url() + "/files/" + name; }

    // Points the catalogue's download addresses at the stand-in.
    void catalogue(const std::string& asr_url,
                   const std::string& polish_url = "http://127.0.0.1:9/x") {
        // Starts from the built-in catalogue so ids, file names and sizes stay as the tests
        // expect. Only the two addresses are replaced.
        ModelsConfig c = default_models_config();
        c.asr.url = asr_url;
        c.polish.url = polish_url;
        write_catalogue(c);
    }
    fs::path models() { return home.path() / ".murmelix/models"; }
    fs::path asr_path() { return home.path() / ".murmelix/models" / kAsrId / kAsrFile; }
    fs::path polish_path() { return home.path() / ".murmelix/models" / kPolishId / kPolishFile; }

    // Names in a model's folder, to see that nothing partial is left behind.
    static std::vector<std::string> folder(const fs::path& dir) {
        std::vector<std::string> names;
        std::error_code ec;
        // The error_code form gives an empty list for a missing folder instead of throwing.
        // Sorting keeps comparisons independent of directory order.
        for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace

// Fixes the wire form: percent always has a fractional part, even when it is a whole number.
TEST(DownloadEventForm, MessagesAreCompactJsonInTableOrder) {
    DownloadEvent p;
    p.progress = {6, 10, 60.0};
    EXPECT_EQ(serialize_download_event(p),
              R"({"event":"Progress","data":{"downloaded":6,"total":10,"percent":60.0}})");
    p.progress = {1, 3, 1.0 / 3.0 * 100.0};
    EXPECT_EQ(
        serialize_download_event(p),
        R"({"event":"Progress","data":{"downloaded":1,"total":3,"percent":33.33333333333333}})");
    // The largest 64-bit count with a zero total checks that counts are written in full as
    // unsigned integers.
    p.progress = {18446744073709551615ULL, 0, 0.0};
    EXPECT_EQ(
        serialize_download_event(p),
        R"({"event":"Progress","data":{"downloaded":18446744073709551615,"total":0,"percent":0.0}})");
    DownloadEvent e;
    e.kind = DownloadEvent::Kind::Extracting;
    EXPECT_EQ(serialize_download_event(e), R"({"event":"Extracting"})");
    e.kind = DownloadEvent::Kind::Complete;
    EXPECT_EQ(serialize_download_event(e), kComplete);
    e.kind = DownloadEvent::Kind::Error;
    // Quotes inside the message must come out escaped.
    e.message = "disk \"full\"";
    EXPECT_EQ(serialize_download_event(e),
              R"({"event":"Error","data":{"message":"disk \"full\""}})");
}

// The server sends 6 of the 10 bytes and holds the rest until released. So exactly one 6/10
// message exists before release, then 10/10 at 100.0 follows, then Complete.
TEST_F(DownloadTest, ChunksGiveProgressInOrderThenComplete) {
    server.add_file("m.bin", "0123456789", {{"chunk_size", 6}, {"hold_after", 6}});
    catalogue(file_url("m.bin"));
    Channel ch;
    Running download(kAsrId, ch);
    // Waiting for the first message before releasing fixes the number of progress messages at two.
    ASSERT_TRUE(ch.wait_for(1));
    server.release("m.bin");
    Status s = download.outcome();
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(ch.messages(),
              (std::vector<std::string>{
                  R"({"event":"Progress","data":{"downloaded":6,"total":10,"percent":60.0}})",
                  R"({"event":"Progress","data":{"downloaded":10,"total":10,"percent":100.0}})",
                  kComplete}));
    EXPECT_EQ(read_text(asr_path()), "0123456789");
    // Only the final file remains in the model folder, so no partial file was left behind.
    EXPECT_EQ(folder(asr_path().parent_path()), std::vector<std::string>{kAsrFile});
    EXPECT_EQ(model_status_text(*get_model_status(kAsrId)), std::string("ready"));
}

// Without a length header, the total is the catalogue's size for the speech model, 574000000
// bytes, even though the body is 10 bytes.
TEST_F(DownloadTest, WithoutAnnouncedLengthTheCatalogueSizeIsTheTotal) {
    server.add_file("m.bin", "0123456789",
                    {{"chunk_size", 6}, {"hold_after", 6}, {"no_length", true}});
    catalogue(file_url("m.bin"));
    Channel ch;
    Running download(kAsrId, ch);
    ASSERT_TRUE(ch.wait_for(1));
    server.release("m.bin");
    ASSERT_TRUE(download.outcome());
    EXPECT_EQ(ch.messages(), (std::vector<std::string>{progress(6, 574000000),
                                                       progress(10, 574000000), kComplete}));
    EXPECT_EQ(read_text(asr_path()), "0123456789");
}

// A zero-byte body sends no progress at all, yet it still creates the file.
TEST_F(DownloadTest, EmptyBodyGivesAnEmptyFileAndOnlyComplete) {
    server.add_file("empty.bin", "");
    catalogue(file_url("empty.bin"));
    Channel ch;
    ASSERT_TRUE(download_model(kAsrId, ch.sink()));
    EXPECT_EQ(ch.messages(), std::vector<std::string>{kComplete});
    ASSERT_TRUE(fs::is_regular_file(asr_path()));
    EXPECT_EQ(fs::file_size(asr_path()), 0u);
}

// Nothing is added or scripted for 'missing', so it gives the 404, and 599 has no reason phrase.
// Each failure must leave the earlier file untouched and send no message.
TEST_F(DownloadTest, FailedStatusLeavesAnEarlierFileAndSendsNothing) {
    server.script("/files/odd", json::array({{{"status", 599}, {"body", "no"}}}));
    server.script("/files/gone", json::array({{{"status", 410}, {"body", ""}}}));
    struct Case {
        std::string name;
        std::string error;
    } cases[] = {
        {"missing", "Download failed: HTTP 404 Not Found"},
        {"odd", "Download failed: HTTP 599 <unknown status code>"},
        {"gone", "Download failed: HTTP 410 Gone"},
    };
    // An earlier complete model sits at the final path before every case.
    fs::create_directories(asr_path().parent_path());
    write_text(asr_path(), "earlier complete model");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        catalogue(file_url(c.name));
        Channel ch;
        Status s = download_model(kAsrId, ch.sink());
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), c.error);
        EXPECT_TRUE(ch.messages().empty());
        EXPECT_EQ(read_text(asr_path()), "earlier complete model");
        EXPECT_EQ(folder(asr_path().parent_path()), std::vector<std::string>{kAsrFile});
    }
}

// Only the polish address is used here. The 302 leads to real.bin, whose body is 22 bytes, so a
// single 22/22 progress message is sent.
TEST_F(DownloadTest, RedirectIsFollowedToTheFinalAddress) {
    server.add_file("real.bin", "from the final address");
    server.script("/files/moved", json::array({{{"status", 302},
                                                {"headers", {{"Location", file_url("real.bin")}}},
                                                {"body", "moved"}}}));
    catalogue("http://127.0.0.1:9/unused", file_url("moved"));
    Channel ch;
    Status s = download_model(kPolishId, ch.sink());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(read_text(polish_path()), "from the final address");
    EXPECT_EQ(ch.messages(), (std::vector<std::string>{progress(22, 22), kComplete}));
    // Downloading one model never creates another model's folder.
    EXPECT_FALSE(fs::exists(asr_path().parent_path()));
}

// What came over https never continues over plain http, with or without a hop between; a
// redirect that stays on https is followed, also when its address is relative.
TEST_F(DownloadTest, RedirectFromHttpsToPlainHttpIsRefused) {
    server.add_file("real.bin", "from the final address");
    const std::string https = server.https_base_url() + "/files/";
    // Gives `from` a single 302 answer that points at `to`.
    auto redirect = [&](const std::string& from, const std::string& to) {
        server.script("/files/" + from,
                      json::array({{{"status", 302}, {"headers", {{"Location", to}}}}}));
    };
    // The refusal names the plain-http base address the redirect led to.
    const std::string downgrade =
        "refused a redirect from https to plain http (" + server.base_url() + ")";
    struct Case {
        const char* what;
        std::string url;
        std::string refusal;  // empty: downloaded
    } cases[] = {
        {"https to http", https + "to-http", downgrade},
        {"http to https to http", file_url("to-https-to-http"), downgrade},
        {"https to https", https + "to-https", ""},
        {"https to a relative address", https + "relative", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        redirect("to-http", file_url("real.bin"));
        redirect("to-https-to-http", https + "to-http");
        redirect("to-https", https + "real.bin");
        redirect("relative", "/files/real.bin");
        catalogue(c.url);
        Channel ch;
        Status s = download_model(kAsrId, ch.sink());
        // A successful case removes the file, so the next case starts with none.
        if (c.refusal.empty()) {
            ASSERT_TRUE(s) << s.error();
            EXPECT_EQ(read_text(asr_path()), "from the final address");
            fs::remove(asr_path());
            continue;
        }
        ASSERT_FALSE(s);
        // The error names the catalogue address, not the address the redirect pointed to.
        EXPECT_EQ(s.error(), "Download of " + c.url + " failed: " + c.refusal);
        EXPECT_TRUE(ch.messages().empty());
        EXPECT_FALSE(fs::exists(asr_path()));
        // folder() is empty both when the folder is missing and when it holds nothing, so either
        // way no partial file remains.
        EXPECT_TRUE(folder(asr_path().parent_path()).empty());
    }
    // The file was asked for only by the two redirects that stayed on https.
    EXPECT_EQ(server.requests("/files/real.bin").size(), 2u);
}

// This id differs from a catalogue id only in case. Lookup is exact, so nothing is created or
// requested.
TEST_F(DownloadTest, UnknownModelCreatesNoFolder) {
    catalogue(file_url("m.bin"));
    Channel ch;
    Status s = download_model("Gemma-4-e4b", ch.sink());
    EXPECT_EQ(s.error(), "Unknown model: Gemma-4-e4b");
    EXPECT_FALSE(fs::exists(home.path() / ".murmelix/models"));
    EXPECT_TRUE(server.requests("/files").empty());
}

// In both cases the server sends 6 of 10 bytes and drops the connection. The one progress message
// has total 10 when the length was announced and the catalogue size when it was not. The earlier
// file stays and no partial file is left.
TEST_F(DownloadTest, DroppedConnectionFailsAfterTheProgressReceivedAndKeepsTheEarlierFile) {
    for (bool no_length : {false, true}) {
        SCOPED_TRACE(no_length ? "chunked" : "with length");
        server.add_file("cut.bin", "0123456789",
                        {{"chunk_size", 6}, {"drop_after", 6}, {"no_length", no_length}});
        catalogue(file_url("cut.bin"));
        fs::create_directories(asr_path().parent_path());
        write_text(asr_path(), "old");
        Channel ch;
        Status s = download_model(kAsrId, ch.sink());
        ASSERT_FALSE(s);
        // Only the address has to appear in the error; the rest of its wording is not fixed.
        EXPECT_NE(s.error().find(file_url("cut.bin")), std::string::npos) << s.error();
        EXPECT_EQ(ch.messages(), std::vector<std::string>{progress(6, no_length ? 574000000 : 10)});
        EXPECT_EQ(read_text(asr_path()), "old");
        EXPECT_EQ(folder(asr_path().parent_path()), std::vector<std::string>{kAsrFile});
    }
}

// The old body is longer than the new one, so any leftover tail of the old body would show up
// after the new bytes.
TEST_F(DownloadTest, ExistingFileIsReplacedOnSuccess) {
    server.add_file("new.bin", "new body");
    catalogue(file_url("new.bin"));
    fs::create_directories(asr_path().parent_path());
    write_text(asr_path(), "old body that is longer");
    Channel ch;
    ASSERT_TRUE(download_model(kAsrId, ch.sink()));
    EXPECT_EQ(read_text(asr_path()), "new body");
    EXPECT_EQ(folder(asr_path().parent_path()), std::vector<std::string>{kAsrFile});
}

TEST_F(DownloadTest, StalledTransferEndsWithAnError) {
    // Nothing after the head: no byte a second from the start, so the limit counts at once.
    server.add_file("slow.bin", "0123456789", {{"hold_after", 0}});
    catalogue(file_url("slow.bin"));
    Channel ch;
    DownloadOptions opts;
    opts.stall_timeout_secs = 1;
    Status s = download_model(kAsrId, ch.sink(), opts);
    ASSERT_FALSE(s);
    // Only the phrase 'too slow' is fixed in the error.
    EXPECT_NE(s.error().find("too slow"), std::string::npos) << s.error();
    EXPECT_FALSE(fs::exists(asr_path()));
    EXPECT_TRUE(folder(asr_path().parent_path()).empty());
}

// The body is 6 MiB plus 123 bytes, sent in 16 KiB pieces. The pattern (i·131)>>3 varies the
// bytes, so a misplaced piece would change the file.
TEST_F(DownloadTest, LargeBodyIsStreamedInFewProgressMessages) {
    std::string body(6 * 1024 * 1024 + 123, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 3);
    server.add_file("big.bin", body, {{"chunk_size", 16384}});
    catalogue(file_url("big.bin"));
    Channel ch;
    ASSERT_TRUE(download_model(kAsrId, ch.sink()));
    EXPECT_EQ(read_text(asr_path()), body);
    auto msgs = ch.messages();
    ASSERT_GE(msgs.size(), 2u);
    // One message per 16 KiB piece would be about 385 of them.
    EXPECT_LT(msgs.size(), 60u);
    // The last progress message before Complete reports the full size at 100%.
    EXPECT_EQ(msgs[msgs.size() - 2], progress(body.size(), body.size()));
    EXPECT_EQ(msgs.back(), kComplete);
}

// The first download holds after 2 bytes. While it runs, a second request for the same id is
// refused at once with no messages, and a different model downloads to the end in the meantime.
TEST_F(DownloadTest, SecondDownloadOfTheSameModelIsRefusedWhileOtherModelsProceed) {
    server.add_file("slow.bin", "0123456789", {{"chunk_size", 2}, {"hold_after", 2}});
    server.add_file("other.bin", "polish");
    catalogue(file_url("slow.bin"), file_url("other.bin"));

    Channel first;
    Running running(kAsrId, first);
    ASSERT_TRUE(first.wait_for(1));

    Channel second;
    Status refused = download_model(kAsrId, second.sink());
    EXPECT_EQ(refused.error(), "Download already in progress: whisper-large-v3-turbo");
    EXPECT_TRUE(second.messages().empty());

    Channel polish;
    Status other = download_model(kPolishId, polish.sink());
    EXPECT_TRUE(other) << other.error();
    EXPECT_EQ(read_text(polish_path()), "polish");

    server.release("slow.bin");
    Status outcome = running.outcome();
    EXPECT_TRUE(outcome) << outcome.error();
    // The completion callback runs on a thread other than the test's.
    EXPECT_NE(running.thread(), std::this_thread::get_id());
    EXPECT_EQ(read_text(asr_path()), "0123456789");
    EXPECT_EQ(first.messages().back(), kComplete);

    // Once it has ended the model can be downloaded again.
    Channel again;
    EXPECT_TRUE(download_model(kAsrId, again.sink()));
}

// At start the partial files of downloads that were cut short go; those of downloads that run,
// here or in another instance, stay, and so does everything that is no partial download.
TEST_F(DownloadTest, LeftoversOfDownloadsThatNoLongerRunAreRemoved) {
    // The polish download is held after 2 bytes, so this process holds its locked .part file
    // throughout the cleanup.
    server.add_file("held.bin", "0123456789", {{"chunk_size", 2}, {"hold_after", 2}});
    catalogue("http://127.0.0.1:9/unused", file_url("held.bin"));
    Channel ch;
    Running here(kPolishId, ch);
    ASSERT_TRUE(ch.wait_for(1));
    const fs::path running_here = polish_path() += ".part";
    // A partial file of a model this catalogue does not list. A forked child holds its lock.
    const fs::path running_elsewhere = models() / "their-model" / "theirs.bin.part";
    fs::create_directories(running_elsewhere.parent_path());
    write_text(running_elsewhere, "their bytes");
    OtherProcessLock elsewhere(running_elsewhere);
    ASSERT_TRUE(elsewhere.locked());

    // Two unlocked .part files that must go: one in a catalogue model's folder, and one in a
    // folder of an id the catalogue no longer has.
    const fs::path cut_short = asr_path() += ".part";
    const fs::path renamed_model = models() / "an-older-id" / "model.bin.part";
    fs::create_directories(renamed_model.parent_path());
    fs::create_directories(cut_short.parent_path());
    for (const fs::path& p : {cut_short, renamed_model}) write_text(p, "cut short");
    const fs::path outside = home.path() / "mine.part";
    write_text(outside, "not ours");
    // These must survive: the finished speech model, a non-.part file beside a leftover, a .part
    // lying directly in the models folder rather than in a model folder, and a .part outside the
    // models folder.
    const std::vector<fs::path> kept = {asr_path(), renamed_model.parent_path() / "notes.txt",
                                        models() / "model.part", outside};
    for (const fs::path& p : kept) write_text(p, "kept");
    // A directory and a symbolic link, both named .part, must also be left alone.
    fs::create_directory(renamed_model.parent_path() / "folder.part");
    fs::create_symlink(outside, renamed_model.parent_path() / "link.part");

    // Confirms the setup before the cleanup runs.
    ASSERT_TRUE(fs::exists(cut_short) && fs::exists(renamed_model) && fs::exists(running_here));

    remove_interrupted_downloads();
    EXPECT_FALSE(fs::exists(cut_short));
    EXPECT_FALSE(fs::exists(renamed_model));
    EXPECT_TRUE(fs::exists(running_here));
    EXPECT_EQ(read_text(running_elsewhere), "their bytes");
    for (const fs::path& p : kept) EXPECT_EQ(read_text(p), "kept") << p;
    EXPECT_TRUE(fs::is_directory(renamed_model.parent_path() / "folder.part"));
    EXPECT_TRUE(fs::is_symlink(renamed_model.parent_path() / "link.part"));

    // Releasing the held body afterwards shows that the cleanup did not disturb the running
    // download.
    server.release("held.bin");
    Status s = here.outcome();
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(read_text(polish_path()), "0123456789");
}

// A download's partial file is locked while it runs, as another instance sees it: a download
// there is refused and leaves the file alone, and once that one has ended the file is a
// leftover like any other.
TEST_F(DownloadTest, ADownloadRunningInAnotherProcessIsNeitherJoinedNorRemoved) {
    server.add_file("m.bin", "0123456789", {{"chunk_size", 2}, {"hold_after", 2}});
    catalogue(file_url("m.bin"));
    const fs::path part = asr_path() += ".part";
    {
        Channel ch;
        Running here(kAsrId, ch);
        ASSERT_TRUE(ch.wait_for(1));
        // While this process's download runs, another process cannot take the lock on its .part
        // file.
        EXPECT_FALSE(OtherProcessLock(part).locked());
        server.release("m.bin");
        ASSERT_TRUE(here.outcome());
    }
    // Next, a partial file held by another process, after this process's own download has ended.
    fs::create_directories(part.parent_path());
    write_text(part, "their bytes");
    {
        OtherProcessLock elsewhere(part);
        ASSERT_TRUE(elsewhere.locked());
        Channel ch;
        Status s = download_model(kAsrId, ch.sink());
        // A lock held elsewhere is refused with the same message as a download running here.
        EXPECT_EQ(s.error(), "Download already in progress: whisper-large-v3-turbo");
        EXPECT_TRUE(ch.messages().empty());
        remove_interrupted_downloads();
        EXPECT_EQ(read_text(part), "their bytes");
        EXPECT_EQ(read_text(asr_path()), "0123456789");
    }
    // Once the child has exited and its lock is gone, the same file is an ordinary leftover and is
    // removed.
    remove_interrupted_downloads();
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(read_text(asr_path()), "0123456789");
}

TEST_F(DownloadTest, OnlyHttpAndHttpsAreFetched) {
    fs::path secret = home.path() / "secret.txt";
    write_text(secret, "private");
    server.script(
        "/files/to-file",
        json::array({{{"status", 302}, {"headers", {{"Location", "file://" + secret.string()}}}}}));
    for (const std::string& url : {"file://" + secret.string(), file_url("to-file")}) {
        SCOPED_TRACE(url);
        catalogue(url);
        Channel ch;
        Status s = download_model(kAsrId, ch.sink());
        EXPECT_FALSE(s);
        EXPECT_FALSE(fs::exists(asr_path()));
        EXPECT_TRUE(ch.messages().empty());
    }
}

// The speech entry's file name climbs out of the model folder and the polish id is '..'. Both are
// refused before any request is made.
TEST_F(DownloadTest, CatalogueNamesThatLeaveTheModelFolderAreRefused) {
    server.add_file("m.bin", "x");
    ModelsConfig c = default_models_config();
    c.asr.url = file_url("m.bin");
    c.asr.model_file = "../../escaped.bin";
    c.polish.model_id = "..";
    c.polish.url = file_url("m.bin");
    write_catalogue(c);
    Channel ch;
    EXPECT_EQ(download_model(kAsrId, ch.sink()).error(),
              "Invalid model file name: ../../escaped.bin");
    EXPECT_EQ(download_model("..", ch.sink()).error(), "Invalid model id: ..");
    EXPECT_FALSE(fs::exists(home.path() / ".murmelix/escaped.bin"));
    EXPECT_FALSE(fs::exists(home.path() / ".murmelix" / kPolishFile));
    EXPECT_TRUE(server.requests("/files").empty());
}
