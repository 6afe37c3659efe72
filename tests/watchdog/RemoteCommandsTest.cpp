// rcmdsq and cmdq readers against a real redis-server on a free port.
#include "LogCapture.h"
#include "RemoteCommands.h"
#include "SupervisorPaths.h"

#include "RedisServer.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Each test gets its own temporary home holding the folders the reader writes into, plus a fresh
// redis-server. The RemoteCommands under test reads both of its queues from that one server.
class RemoteCommandsTest : public ::testing::Test {
protected:
    // paths_ is built from home_.path() in the initializer list. That works only because home_ is
    // declared before paths_, and members are initialized in declaration order.
    RemoteCommandsTest() : paths_(home_.path())
    {
        // Creates tmp, cfg/mqtt and the editable folder under the temporary home, so control files
        // and handed-over files have somewhere to land.
        for (const char* d : {"gw-qelo/tmp", "gw-qelo/cfg/mqtt", "gw-qelo/cfg/protcfg/editable"})
            home_.mkdir(d);
        // The server is started before its port is read. The same port is passed twice, so rcmdsq
        // and cmdq are both read from this one instance.
        redis_.start();
        remote_ = std::make_unique<RemoteCommands>(paths_, redis_.port(), redis_.port());
    }

    bool Exists(const std::string& p) { return qelotest::PathExists(p); }
    // Reports which of three fixed names exist in the editable folder, in the order of the list.
    // It is used to see that an erase removed those files.
    std::vector<std::string> Editable()
    {
        std::vector<std::string> out;
        for (std::string n : {"config_template.cfg", "a_b.csv", "umc1.csv"})
            if (Exists(paths_.editable + n))
                out.push_back(n);
        return out;
    }

    // Destruction runs in reverse declaration order, so remote_ goes first, before the server and
    // the temporary home it uses.
    qelotest::TempDir home_{"wd-remote"};
    SupervisorPaths paths_;
    qelotest::RedisServer redis_;
    // Take() returns the lines gathered since the previous Take(). The tests call it to read one
    // step's lines or to discard earlier ones.
    wdtest::LogCapture log_;
    std::unique_ptr<RemoteCommands> remote_;
};

TEST_F(RemoteCommandsTest, CommandWordsCreateControlFiles)
{
    // With rcmdsq empty, the reader returns false.
    EXPECT_FALSE(remote_->CheckRemoteCommands());  // nothing queued
    // Each known word is pushed alone, and it must leave a file of the same name in tmp. Once it
    // is handled, the list key must be gone.
    for (std::string w : {"regen-qelo", "stop-qelo", "restart-qelo", "full-stop-qelo"}) {
        redis_.Command({"RPUSH", "rcmdsq", w});
        EXPECT_TRUE(remote_->CheckRemoteCommands()) << w;
        EXPECT_TRUE(Exists(paths_.tmp + w)) << w;
        // The sender's acknowledgement: the list is gone.
        EXPECT_EQ(redis_.CommandInt({"EXISTS", "rcmdsq"}), 0);
    }
    // Unknown text: taken off the list and dropped.
    for (std::string w : {"Regen-qelo", "reboot", "publish", "../stop-qelo"}) {
        // A word in a different case, unknown words and a path-like "../stop-qelo" are all taken
        // off the list (LLEN 0). Yet the reader returns false for each, and no file named after
        // them appears.
        redis_.Command({"RPUSH", "rcmdsq", w});
        EXPECT_FALSE(remote_->CheckRemoteCommands()) << w;
        EXPECT_EQ(redis_.CommandInt({"LLEN", "rcmdsq"}), 0);
    }
    EXPECT_FALSE(Exists(paths_.tmp + "publish"));
}

TEST_F(RemoteCommandsTest, EraseRegenEmptiesEditableFirst)
{
    // The setup is two stale files and a subfolder in editable. erase-regen-qelo must delete the
    // files, keep the subfolder and create regenFile.
    home_.write("gw-qelo/cfg/protcfg/editable/config_template.cfg", "old\n");
    home_.write("gw-qelo/cfg/protcfg/editable/umc1.csv", "old\n");
    home_.mkdir("gw-qelo/cfg/protcfg/editable/keep");
    redis_.Command({"RPUSH", "rcmdsq", "erase-regen-qelo"});
    EXPECT_TRUE(remote_->CheckRemoteCommands());
    EXPECT_TRUE(Editable().empty());
    EXPECT_TRUE(Exists(paths_.editable + "keep"));  // "rm editable/*" leaves folders
    EXPECT_TRUE(Exists(paths_.regenFile));
}

TEST_F(RemoteCommandsTest, FileHandOver)
{
    // The length 9 is given explicitly so the embedded NUL stays in the data. The saved file must
    // match it byte for byte.
    std::string binary("k1:AB\0CD\n", 9);
    struct {
        std::string key;
        std::string target;
    } cases[] = {
        {"psk_file.csv", paths_.pskFile},
        {"/home/someone/gw-qelo/cfg/protcfg/auto-generated/psk_file.csv", paths_.pskFile},
        {"a_b.csv", paths_.editable + "a_b.csv"},
        {"/home/operator/gw-qelo/cfg/protcfg/auto-generated/config_template.cfg",
         paths_.editable + "config_template.cfg"},
        {"/home/operator/gw-qelo/cfg/protcfg/auto-generated/umc1.csv", paths_.editable + "umc1.csv"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.key);
        // This is the sender's side: SET the data under the key, then push "file_" followed by the
        // key.
        redis_.Command({"SET", c.key, binary});
        redis_.Command({"RPUSH", "rcmdsq", "file_" + c.key});
        EXPECT_TRUE(remote_->CheckRemoteCommands());
        EXPECT_EQ(qelotest::ReadFile(c.target), binary);
        // Deleting the data key is the acknowledgement. No file with the ".tmp-qelo" suffix may
        // remain beside the target.
        EXPECT_EQ(redis_.CommandInt({"EXISTS", c.key}), 0);
        EXPECT_FALSE(Exists(c.target + ".tmp-qelo"));
        std::vector<std::string> log = log_.Take();
        EXPECT_TRUE(wdtest::LogCapture::Has(log, "Got new file [" + c.key + "]"));
        EXPECT_TRUE(wdtest::LogCapture::Has(log, "Valid converted file = [" + c.target + "]. saving it..."));
        // Several cases share a target, so each one removes it before the next.
        unlink(c.target.c_str());
    }
}

TEST_F(RemoteCommandsTest, PskFileIsPrivateAndReplacementKeepsTheMode)
{
    redis_.Command({"SET", "psk_file.csv", "id:KEY\n"});
    redis_.Command({"RPUSH", "rcmdsq", "file_psk_file.csv"});
    EXPECT_TRUE(remote_->CheckRemoteCommands());
    struct stat st;
    ASSERT_EQ(stat(paths_.pskFile.c_str(), &st), 0);
    // Only the permission bits are compared. A newly created psk file must be read/write for its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The file exists beforehand with mode 0640. Replacing its content must leave that mode
    // unchanged.
    home_.write("gw-qelo/cfg/protcfg/editable/umc1.csv", "old\n", 0640);
    redis_.Command({"SET", "umc1.csv", "new\n"});
    redis_.Command({"RPUSH", "rcmdsq", "file_umc1.csv"});
    EXPECT_TRUE(remote_->CheckRemoteCommands());
    ASSERT_EQ(stat((paths_.editable + "umc1.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(qelotest::ReadFile(paths_.editable + "umc1.csv"), "new\n");
}

TEST_F(RemoteCommandsTest, RejectedFileKeyIsDeletedWithoutWriting)
{
    // The key climbs out of the directory through "..". It must be logged as invalid and deleted
    // from the store, and nothing may be written at the path it names.
    std::string key = "/tmp/gw-qelo/x/../../../../etc/cron.d/evil_job";
    redis_.Command({"SET", key, "* * * * * root reboot\n"});
    redis_.Command({"RPUSH", "rcmdsq", "file_" + key});
    // The result is true even though the key is rejected, because a queued file element was
    // handled.
    EXPECT_TRUE(remote_->CheckRemoteCommands());
    EXPECT_EQ(redis_.CommandInt({"EXISTS", key}), 0);
    EXPECT_TRUE(wdtest::LogCapture::Has(log_.Take(), "File name is INVALID - so rejecting it"));
    EXPECT_FALSE(Exists("/etc/cron.d/evil_job"));
}

TEST_F(RemoteCommandsTest, KeyHoldingNulIsRefusedAndNoOtherKeyTouched)
{
    // Read as a C string this key would be "psk_file.csv": its data and its
    // deletion must not reach that other key.
    std::string key("psk_file.csv\0x/psk_file.csv", 27);
    // The key is 12 + 1 + 14 = 27 bytes: "psk_file.csv", a NUL, then "x/psk_file.csv". The real
    // "psk_file.csv" key must keep "kept:1\n", and no psk file may appear.
    redis_.Command({"SET", "psk_file.csv", "kept:1\n"});
    redis_.Command({"SET", key, "evil:2\n"});
    redis_.Command({"RPUSH", "rcmdsq", "file_" + key});
    EXPECT_TRUE(remote_->CheckRemoteCommands());
    EXPECT_TRUE(wdtest::LogCapture::Has(log_.Take(), "File name is INVALID - so rejecting it"));
    EXPECT_FALSE(Exists(paths_.pskFile));
    EXPECT_EQ(redis_.CommandString({"GET", "psk_file.csv"}).value_or(""), "kept:1\n");
    EXPECT_EQ(redis_.CommandInt({"LLEN", "rcmdsq"}), 0);
}

TEST_F(RemoteCommandsTest, MissingFileDataIsLogged)
{
    // Nothing is SET first, so the data key is missing. The reader logs that, writes no file and
    // still returns true.
    redis_.Command({"RPUSH", "rcmdsq", "file_umc1.csv"});
    EXPECT_TRUE(remote_->CheckRemoteCommands());
    EXPECT_TRUE(wdtest::LogCapture::Has(log_.Take(),
                                        "Unable to get the file data from redis db key = [umc1.csv]!!!!"));
    EXPECT_FALSE(Exists(paths_.editable + "umc1.csv"));
}

TEST_F(RemoteCommandsTest, FileNameValidation)
{
    const std::string gw = "/home/operator/gw-qelo/cfg/protcfg/auto-generated/";
    struct {
        std::string name;
        std::string target;  // "" = rejected
    } cases[] = {
        {"psk_file.csv", paths_.pskFile},
        {"x/psk_file.csv", paths_.pskFile},
        {"config_template.cfg", paths_.editable + "config_template.cfg"},
        {"a_b.csv", paths_.editable + "a_b.csv"},
        {"a b-1.csv", paths_.editable + "a b-1.csv"},
        {"abc", ""},
        {"abc.cfg", ""},
        {"a;b.csv", ""},
        {"a$(x).csv", ""},
        {gw + "config_template.cfg", paths_.editable + "config_template.cfg"},
        {gw + "umc-1 x.csv", paths_.editable + "umc-1 x.csv"},
        {gw + "umc_1.csv", ""},  // '_' not allowed in a path's last part
        {gw + "umc1.txt", ""},
        {gw + ".csv", ""},       // too short
        {"/a/gw-qelo/b/config_template.cfg", ""},  // under 40 characters
        {"/home/operator/not-gateway/cfg/protcfg/auto-generated/umc1.csv", ""},
        {"/home/operator/gw-qelo/cfg/protcfg/../../../../../../etc/x.csv", paths_.editable + "x.csv"},
    };
    for (auto& c : cases) {
        std::string n = c.name;
        // On success the name is rewritten in place to the target path. On failure it must stay
        // exactly as given.
        bool ok = remote_->ValidateAndChangeFileName(n);
        EXPECT_EQ(ok, !c.target.empty()) << c.name;
        EXPECT_EQ(n, ok ? c.target : c.name) << c.name;
    }
}

// cmdq elements are read as JSON. Only an object whose "cmd" is the string "zeph-publish" creates
// publishFile, and extra members are ignored. Unparsable text, empty text or a non-string "cmd"
// logs the FATAL line. In every case the result is false and cmdq ends empty.
TEST_F(RemoteCommandsTest, CmdqRequests)
{
    struct {
        std::string elem;
        bool publish;
        bool fatal;
    } cases[] = {
        {R"({"cmd":"zeph-publish"})", true, false},
        {R"({"cmd":"zeph-publish","extra":[1,2]})", true, false},
        {R"({"cmd":"other"})", false, false},
        {R"(["cmd","zeph-publish"])", false, false},
        {R"("zeph-publish")", false, false},
        {R"({})", false, false},
        {R"({cmd})", false, true},
        {R"({"cmd":5})", false, true},
        {"", false, true},
    };
    EXPECT_FALSE(remote_->CheckRemoteCommands2());  // empty queue
    for (auto& c : cases) {
        SCOPED_TRACE(c.elem);
        // Each case starts with no publish file and an emptied log, so what it sees is its own.
        unlink(paths_.publishFile.c_str());
        log_.Take();
        redis_.Command({"RPUSH", "cmdq", c.elem});
        EXPECT_FALSE(remote_->CheckRemoteCommands2());
        EXPECT_EQ(redis_.CommandInt({"LLEN", "cmdq"}), 0);
        EXPECT_EQ(Exists(paths_.publishFile), c.publish);
        EXPECT_EQ(wdtest::LogCapture::Has(log_.Take(), "FATAL: Failed to parse zeph json (publish) command !"),
                  c.fatal);
    }
}

// A store that serves reads but refuses to remove the handled element (an
// ACL on LTRIM): the command is acted on once, not at every later turn (a
// restart every second), and goes once the store takes the removal.
TEST_F(RemoteCommandsTest, CommandWhoseRemovalIsRefusedIsActedOnOnce)
{
    // Removing LTRIM from the default user lets the reader fetch rcmdsq but not remove the handled
    // element.
    redis_.Command({"ACL", "SETUSER", "default", "-ltrim"});
    redis_.Command({"RPUSH", "rcmdsq", "restart-qelo"});
    EXPECT_TRUE(remote_->CheckRemoteCommands());
    ASSERT_TRUE(Exists(paths_.tmp + "restart-qelo"));
    unlink((paths_.tmp + "restart-qelo").c_str());
    // Three later turns, each more than a second apart, must not recreate restart-qelo. The
    // element is still in the list (LLEN 1) throughout.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(1100ms); // past the reconnect pause
        EXPECT_FALSE(remote_->CheckRemoteCommands());
    }
    EXPECT_FALSE(Exists(paths_.tmp + "restart-qelo")) << "acted on again";
    EXPECT_EQ(redis_.CommandInt({"LLEN", "rcmdsq"}), 1);
    // With LTRIM allowed again, the next turn removes the element it already handled without
    // acting on it a second time.
    redis_.Command({"ACL", "SETUSER", "default", "+ltrim"});
    std::this_thread::sleep_for(1100ms);
    EXPECT_FALSE(remote_->CheckRemoteCommands());
    EXPECT_EQ(redis_.CommandInt({"LLEN", "rcmdsq"}), 0);
    EXPECT_FALSE(Exists(paths_.tmp + "restart-qelo"));
    // The next command is acted on as usual.
    redis_.Command({"RPUSH", "rcmdsq", "stop-qelo"});
    std::this_thread::sleep_for(1100ms);
    EXPECT_TRUE(remote_->CheckRemoteCommands());
    EXPECT_TRUE(Exists(paths_.tmp + "stop-qelo"));
}

// A store that is down is one log line per failure burst, and one when it
// is back, not a line every second.
TEST_F(RemoteCommandsTest, StoreDownIsReportedOncePerBurst)
{
    // With the server stopped, each of three turns fails to connect. Exactly one "Connection
    // refused" line may appear across them.
    redis_.stop();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(remote_->CheckRemoteCommands());
        std::this_thread::sleep_for(1100ms);
    }
    std::vector<std::string> log = log_.Take();
    size_t reports = 0;
    for (const std::string& line : log)
        reports += line.find("Connection error: Connection refused") != std::string::npos;
    EXPECT_EQ(reports, 1u);
    // The first successful read after the restart logs a recovery line with the count of failed
    // turns. Here that count is 3.
    redis_.restart();
    redis_.Command({"RPUSH", "rcmdsq", "regen-qelo"});
    EXPECT_TRUE(remote_->CheckRemoteCommands());
    log = log_.Take();
    std::string all;
    for (const std::string& line : log)
        all += line + "\n";
    EXPECT_NE(all.find(" again (rcmdsq) (3 failures in a row)\n"), std::string::npos) << all;
}

TEST_F(RemoteCommandsTest, ReconnectsAfterTheStoreComesBack)
{
    redis_.Command({"RPUSH", "rcmdsq", "stop-qelo"});
    EXPECT_TRUE(remote_->CheckRemoteCommands());
    // kill9 drops the server abruptly, and the next turn fails. After the restart, WaitFor retries
    // for up to 5 s until a reconnected reader handles regen-qelo.
    redis_.kill9();
    EXPECT_FALSE(remote_->CheckRemoteCommands());
    redis_.restart();
    redis_.Command({"RPUSH", "rcmdsq", "regen-qelo"});
    EXPECT_TRUE(qelotest::WaitFor([&] { return remote_->CheckRemoteCommands(); }, 5s));
    EXPECT_TRUE(Exists(paths_.regenFile));
}

}  // namespace

// A store that stops answering (SIGSTOP) costs the readers one bounded wait,
// not the supervisor's whole loop; once it answers again they pick up.
TEST_F(RemoteCommandsTest, PausedStoreTimesOutAndIsReadAgainAfterResume)
{
    // stop-qelo is handled first, so the reader already holds a connection. regen-qelo is then
    // queued just before the server is paused.
    redis_.Command({"RPUSH", "rcmdsq", "stop-qelo"});
    EXPECT_TRUE(remote_->CheckRemoteCommands());
    redis_.Command({"RPUSH", "rcmdsq", "regen-qelo"});
    ASSERT_EQ(kill(redis_.pid(), SIGSTOP), 0);
    // The destructor sends SIGCONT, so a failed ASSERT cannot leave the server stopped.
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{redis_.pid()};
    // Both readers: the connection in use and a fresh one (the kernel still
    // accepts it; the command is what times out).
    EXPECT_FALSE(remote_->CheckRemoteCommands());
    EXPECT_FALSE(remote_->CheckRemoteCommands2());
    EXPECT_FALSE(remote_->CheckRemoteCommands());
    // While the server is paused, no turn may have consumed regen-qelo.
    EXPECT_FALSE(Exists(paths_.regenFile));

    ASSERT_EQ(kill(redis_.pid(), SIGCONT), 0);
    // After the resume, the test retries for up to 10 s until the queued regen-qelo is read.
    EXPECT_TRUE(qelotest::WaitFor([&] { return remote_->CheckRemoteCommands(); }, 10s));
    EXPECT_TRUE(Exists(paths_.regenFile));
}
