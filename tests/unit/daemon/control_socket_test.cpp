// The daemon's control socket: the exchange, who may use it, where it may live, and the whole
// path from `zorventis-agentd pause` to what the backend sees, with the real daemon as a child
// process against the development backend and engine.

#include "daemon/control_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "devnet/src/fake_backend.h"
#include "devnet/src/fake_engine.h"
#include "tests/support/daemon_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace zv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Gives each test its own running gate and temporary folder. Members are destroyed in reverse
// order, so the gate, which is created with rt, lets go of its pointer before rt goes away.
class ControlSocketTest : public ::testing::Test {
 protected:
  Runtime rt;
  TempDir dir{"zv-control"};
  std::shared_ptr<WorkGate> gate = WorkGate::create(rt, WorkConditions(), WorkSources());

  void SetUp() override { gate->start(); }
  // Waits for the stop to finish, so that it is complete before the members are destroyed.
  void TearDown() override { rt.block_on(gate->stop()); }

  // Sends one request and parses the reply. A failed exchange is recorded and yields a null json;
  // looking up "paused" in that gives null, which equals neither true nor false, so the caller's
  // comparison fails too instead of crashing.
  json ask(const fs::path& socket, const std::string& request) {
    auto answer = control_request(socket, request);
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().chain());
    if (!answer) return json();
    return json::parse(*answer);
  }
};

TEST_F(ControlSocketTest, PausesResumesAndTellsTheStateToItsOwner) {
  const fs::path folder = dir.path() / "run";
  auto server = ControlServer::open(rt, folder, gate);
  ASSERT_TRUE(server.ok()) << server.error().chain();
  const fs::path socket = (*server)->path();
  EXPECT_EQ(socket, folder / "control.sock");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The folder did not exist before open, so its mode comes from the server. The mask drops the
  // file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(ask(socket, "status")["paused"], false);
  json paused = ask(socket, "pause");
  EXPECT_EQ(paused["paused"], true);
  EXPECT_EQ(paused["manual"], true);
  EXPECT_EQ(paused["reason"], "paused by the operator");
  EXPECT_TRUE(paused["since"].is_string());
  // Asks the gate directly as well, so the answer is shown to reflect a real change and not just
  // an echo of the request.
  EXPECT_TRUE(gate->paused());
  EXPECT_EQ(describe_control_answer(paused.dump()),
            "paused since " + paused["since"].get<std::string>() + ": paused by the operator");
  EXPECT_EQ(ask(socket, "resume")["paused"], false);
  EXPECT_FALSE(gate->paused());
  EXPECT_EQ(describe_control_answer(ask(socket, "status").dump()), "working");
  json unreadable = ask(socket, "status");
  // Added by hand to a genuine answer, because this gate reports no unreadable conditions. The
  // names must come out on a second line, separated by spaces.
  unreadable["unreadable"] = {"userIdleMinutes", "maxGpuTemperature"};
  EXPECT_EQ(describe_control_answer(unreadable.dump()),
            "working\nnot readable on this machine, so without effect: userIdleMinutes "
            "maxGpuTemperature");

  // Anything else is refused with a reason and changes nothing.
  for (const std::string request : {std::string("stop"), std::string("pause now"),
                                    std::string("\x1b[2Jpause"), std::string(200, 'p')}) {
    // A refusal is still a completed exchange: control_request succeeds, and the error is inside
    // the answer. Matching is on the whole request, so "pause now" is refused although it begins
    // with a valid verb.
    auto answer = control_request(socket, request);
    ASSERT_TRUE(answer.ok()) << answer.error().chain();
    EXPECT_EQ(describe_control_answer(*answer).rfind("error: ", 0), 0u) << *answer;
    // The reply ends up on a terminal, so the escape byte of the third request must not come back
    // raw.
    EXPECT_EQ(answer->find('\x1b'), std::string::npos);
  }
  EXPECT_FALSE(gate->paused());

  // Gone with the server.
  server->reset();
  // The reset above acts on the pointer held inside the result, so it destroys the server itself,
  // and with it the socket file.
  EXPECT_FALSE(fs::exists(socket));
  auto refused = control_request(socket, "status");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().top().find("no daemon answers at"), std::string::npos);
}

// Another user who asks the daemon is told why it is refused, not what the refused exchange
// leaves behind ("Broken pipe"). Run as root, the request comes from the unprivileged "nobody".
TEST_F(ControlSocketTest, AnotherUserIsToldThatOnlyTheDaemonsUserOrRootMaySteerIt) {
  // Only root can switch to another user, and setpriv is the tool that does it here.
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv to ask as another user";
  }
  const fs::path folder = dir.path() / "run";
  auto server = ControlServer::open(rt, folder, gate);
  ASSERT_TRUE(server.ok()) << server.error().chain();
  const fs::path socket = (*server)->path();
  // Reachable by everyone as far as the file system goes: only the daemon's own check refuses.
  for (const fs::path& p : {dir.path(), folder}) {
    // Mode 0711: others may pass through to the socket but not list the folder. This has to follow
    // open, which sets the folder to 0700.
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  // Mode 0666, because connecting to a Unix socket on Linux needs write permission on it. Left at
  // 0600, the kernel would turn the client away before the server could answer.
  fs::permissions(socket, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read |
                              fs::perms::others_write);
  const fs::path log = dir.path() / "pause.log";
  // The server stays in this test process as root while the client runs as uid 65534. Clearing the
  // groups keeps root's supplementary groups from going along.
  testing::DaemonProcess asking("/usr/bin/setpriv",
                                {"--reuid=65534", "--regid=65534", "--clear-groups",
                                 ZV_DAEMON_PROGRAM, "pause", "--socket", socket.string()},
                                log, {});
  ASSERT_TRUE(asking.started());
  EXPECT_EQ(asking.wait_exit(10s), std::optional<int>(1));
  const std::string said = testing::read_file(log);
  EXPECT_NE(said.find("runs as another user (uid 0): only that user or root may steer it"),
            std::string::npos)
      << said;
  EXPECT_FALSE(gate->paused());
}

// Goes through folders that open must refuse, then a stale socket it must replace, and last a live
// one it must leave alone.
TEST_F(ControlSocketTest, RefusesAFolderOthersCouldChangeAndASecondDaemon) {
  struct Case {
    const char* name;
    // Builds the faulty folder below the given base and returns the path to open. The cases share
    // one base, so each needs a folder name of its own.
    std::function<fs::path(const fs::path&)> make;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"writable by others",
       [](const fs::path& base) {
         fs::create_directory(base / "open");
         // Set explicitly, because the umask would normally strip the write bits for others at
         // creation.
         fs::permissions(base / "open", fs::perms::all);
         return base / "open";
       },
       "may be written by other users"},
      {"a link to a folder",
       [](const fs::path& base) {
         fs::create_directory(base / "real");
         // The target itself has proper permissions, so the link is the only ground for refusal.
         fs::permissions(base / "real", fs::perms::owner_all);
         fs::create_directory_symlink(base / "real", base / "link");
         return base / "link";
       },
       "not a folder"},
      {"a file where the socket goes",
       [](const fs::path& base) {
         fs::create_directory(base / "file");
         fs::permissions(base / "file", fs::perms::owner_all);
         std::ofstream(base / "file" / "control.sock") << "x";
         return base / "file";
       },
       "exists and is not a socket"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto server = ControlServer::open(rt, tc.make(dir.path()), gate);
    ASSERT_FALSE(server.ok());
    // Searches the whole chain, so the expected text may sit below the top message.
    EXPECT_NE(server.error().chain().find(tc.error), std::string::npos) << server.error().chain();
  }

  // A socket left by a daemon that died is replaced.
  const fs::path folder = dir.path() / "run";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all);
  {
    // Binding creates the socket file, and closing the descriptor does not remove it. What remains
    // is a socket nobody listens on, just as after a crash.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed first, because string copy adds no terminator; with at most size minus one bytes
    // copied, the last byte stays zero.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    (folder / "control.sock").string().copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  // Without this the next open could succeed merely because the folder was empty.
  ASSERT_TRUE(fs::is_socket(folder / "control.sock"));
  auto first = ControlServer::open(rt, folder, gate);
  ASSERT_TRUE(first.ok()) << first.error().chain();
  // The first server is still alive in its variable, so this attempt meets a socket that answers.
  auto second = ControlServer::open(rt, folder, gate);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().top().find("another daemon already answers"), std::string::npos);
  // The refused attempt must not have removed or taken over the first server's socket.
  EXPECT_EQ(ask((*first)->path(), "status")["paused"], false);
}

// The manager's variable is used as it stands, and only its first entry:
// "/run/zorventis-agent:/run/other" gives "/run/zorventis-agent". The session's variable gets the
// "zorventis-agent" subfolder appended. Relative values are passed over, and with nothing left
// only root has a fallback.
TEST(ControlFolder, FollowsTheManagerThenTheSessionThenRoot) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    bool root;
    std::optional<fs::path> folder;
  };
  const std::vector<Case> cases = {
      {{{"RUNTIME_DIRECTORY", "/run/zorventis-agent:/run/other"}, {"XDG_RUNTIME_DIR", "/x"}},
       false,
       fs::path("/run/zorventis-agent")},
      {{{"XDG_RUNTIME_DIR", "/run/user/1000"}}, false, fs::path("/run/user/1000/zorventis-agent")},
      {{{"RUNTIME_DIRECTORY", "relative"}, {"XDG_RUNTIME_DIR", "also-relative"}},
       false,
       std::nullopt},
      {{}, true, fs::path("/run/zorventis-agent")},
      {{}, false, std::nullopt},
  };
  for (const auto& tc : cases) {
    // Looks up the row's own map, so the variables of the machine running the tests have no
    // influence.
    auto getenv = [&](const char* name) -> std::optional<std::string> {
      auto it = tc.env.find(name);
      return it == tc.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(control_folder(getenv, tc.root), tc.folder);
  }
}

// What an operator runs: the daemon in the background, `zorventis-agentd pause` and `resume`
// beside it, and the backend's view of the node in between.
TEST(DaemonControl, PauseAndResumeFromTheCommandLineSteerWhatTheBackendSees) {
  TempDir dir("zv-daemon-control");
  Runtime rt;
  devnet::FakeBackend backend(rt.executor());
  devnet::FakeEngine::Options eo;
  eo.instant = true;
  devnet::FakeEngine engine(rt.executor(), eo);
  const json config{{"backendUrl", backend.base_url()},
                    {"wsUrl", backend.ws_base_url()},
                    {"nodeName", "Node-control"},
                    {"aiEngine", {{"provider", "ollama"}, {"ollamaUrl", engine.base_url()}}},
                    // No "nvidia-smi" on the daemon's PATH: a limit it cannot read.
                    {"workConditions", {{"maxGpuTemperature", 80}}}};
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon starts.
  std::ofstream(dir.path() / "config.json") << config.dump();
  const fs::path log = dir.path() / "daemon.log";
  // Home, configuration and runtime folders all point into the temporary folder. XDG_RUNTIME_DIR
  // also decides where the socket appears, which is the path awaited below.
  testing::DaemonProcess daemon(
      ZV_DAEMON_PROGRAM, {"--config", (dir.path() / "config.json").string()}, log,
      {"HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + dir.path().string(),
       "XDG_RUNTIME_DIR=" + dir.path().string(), "PATH=" + (dir.path() / "no-programs").string()});
  ASSERT_TRUE(daemon.started());
  // Both waits are needed: tasks can reach the node only once it is connected, and the commands
  // need the socket to exist.
  ASSERT_TRUE(backend.wait_until([&] { return backend.open_connection_count() == 1; }, 30s));
  const fs::path socket = dir.path() / "zorventis-agent" / "control.sock";
  ASSERT_TRUE(backend.wait_until([&] { return fs::exists(socket); }, 10s))
      << testing::read_file(log);

  // The command line, as an operator types it.
  auto command = [&](const std::string& verb) {
    // popen captures standard output only, so errors are merged into it for the checks on failing
    // commands.
    const std::string line =
        std::string(ZV_DAEMON_PROGRAM) + " " + verb + " --socket '" + socket.string() + "' 2>&1";
    std::string out;
    FILE* p = ::popen(line.c_str(), "r");
    char buf[512];
    while (p != nullptr && std::fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    // pclose returns a wait status, not an exit code. A failed popen gives -1, which WIFEXITED
    // does not take for a normal exit, so the caller sees -1.
    const int status = p == nullptr ? -1 : ::pclose(p);
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
  };
  auto [paused_status, paused_out] = command("pause");
  EXPECT_EQ(paused_status, 0) << paused_out;
  // The time in between varies, so only the start and the end of the line are compared.
  EXPECT_EQ(paused_out.rfind("paused since ", 0), 0u) << paused_out;
  EXPECT_NE(paused_out.find(": paused by the operator\n"), std::string::npos) << paused_out;

  const std::string model = devnet::FakeEngine::default_models().front().name;
  const std::string refused =
      backend.submit_task(devnet::TaskOrder("completion", model, json{{"prompt", "not now"}}));
  auto reject = backend.wait_for_message("task:reject", refused);
  ASSERT_TRUE(reject.has_value());
  // The backend sees a paused node as one without room; the operator's reason is not what it is
  // told.
  EXPECT_EQ(reject->data["reason"], "node at capacity");

  auto [resumed_status, resumed_out] = command("resume");
  EXPECT_EQ(resumed_status, 0) << resumed_out;
  // Compared in full: the unreadable limit is reported, yet does not keep the node from working.
  EXPECT_EQ(resumed_out,
            "working\nnot readable on this machine, so without effect: maxGpuTemperature\n");
  // Same kind of task and same model as the refused one, so the resume is what makes the
  // difference.
  const std::string served =
      backend.submit_task(devnet::TaskOrder("completion", model, json{{"prompt", "now"}}));
  EXPECT_TRUE(backend.wait_for_message("task:complete", served).has_value());

  daemon.signal(SIGTERM);
  // An empty result, meaning no exit code, would fail here as well. The log is read after this so
  // that it is complete.
  EXPECT_EQ(daemon.wait_exit(20s), std::optional<int>(0));
  const std::string text = testing::read_file(log);
  const auto pause_line = text.find("work paused: paused by the operator\n");
  const auto resume_line = text.find("work resumed\n");
  EXPECT_NE(pause_line, std::string::npos) << text;
  EXPECT_NE(resume_line, std::string::npos) << text;
  // Needs the two checks above: a missing resume line would give npos, the largest value, and pass
  // this comparison.
  EXPECT_LT(pause_line, resume_line);
  EXPECT_NE(text.find("work conditions not readable on this machine, so without effect: "
                      "maxGpuTemperature\n"),
            std::string::npos)
      << text;
  // An orderly stop removes the socket, so the command below finds nothing to connect to.
  EXPECT_FALSE(fs::exists(socket));

  // No daemon: a clear error and a failing exit.
  auto [gone_status, gone_out] = command("status");
  EXPECT_EQ(gone_status, 1);
  EXPECT_NE(gone_out.find("no daemon answers at"), std::string::npos) << gone_out;
}

}  // namespace
}  // namespace zv::daemon
