#include "desktop/commands/autostart_entry.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/unit/desktop/commands/desktop_fixture.h"

#ifdef ZV_HAVE_GIO
#include <gio/gdesktopappinfo.h>
#endif

namespace zv::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr char kProgram[] = "/opt/zorventis/bin/zorventis-agent-desktop";

class AutostartTest : public DesktopFixture {
 protected:
  std::string program = kProgram;

  void SetUp() override {
    DesktopFixture::SetUp();
    customize = [this](DesktopApp::Options& o) { o.autostart.program = program; };
  }

  [[nodiscard]] fs::path autostart_dir() const { return dir / "config-home" / "autostart"; }
  [[nodiscard]] fs::path entry() const {
    return autostart_dir() / "zorventis-agent-desktop.desktop";
  }

  json set(bool enabled) { return call("agent_set_autostart", json{{"enabled", enabled}}); }
  json get() { return call("agent_get_autostart"); }

  // The Exec line of the entry on disk, without "Exec=".
  [[nodiscard]] std::string exec_line() const {
    const std::string text = read_file(entry());
    const auto at = text.find("\nExec=");
    if (at == std::string::npos) return "<no Exec line>";
    const auto from = at + 6;
    return text.substr(from, text.find('\n', from) - from);
  }

  [[nodiscard]] std::vector<std::string> names_in_autostart_dir() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(autostart_dir()))
      names.push_back(e.path().filename());
    return names;
  }
};

TEST_F(AutostartTest, OffUntilTurnedOnThenRoundTripsOnOffOn) {
  make_app();
  EXPECT_EQ(get(), (json{{"enabled", false}}));
  EXPECT_FALSE(fs::exists(autostart_dir())) << "nothing is written before the operator asks";

  ::umask(077);  // the entry is readable by the session whatever the umask
  EXPECT_EQ(set(true), (json{{"enabled", true}}));
  EXPECT_EQ(read_file(entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Zorventis Node Agent\n"
            "Comment=Lend this computer's AI inference capacity to the Zorventis compute network\n"
            "Exec=/opt/zorventis/bin/zorventis-agent-desktop\n"
            "Icon=zorventis-agent-desktop\n"
            "Terminal=false\n");
  struct stat st {};
  ASSERT_EQ(::stat(entry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(get(), (json{{"enabled", true}}));
  // Turning it on again replaces the entry and leaves no temporary file behind.
  EXPECT_EQ(set(true), (json{{"enabled", true}}));
  EXPECT_EQ(names_in_autostart_dir(),
            (std::vector<std::string>{"zorventis-agent-desktop.desktop"}));

  EXPECT_EQ(set(false), (json{{"enabled", false}}));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(get(), (json{{"enabled", false}}));
  EXPECT_EQ(set(false), (json{{"enabled", false}})) << "off when already off is not an error";

  EXPECT_EQ(set(true), (json{{"enabled", true}}));
  EXPECT_EQ(get(), (json{{"enabled", true}}));
}

TEST_F(AutostartTest, TheFolderFollowsXdgConfigHomeElseTheHomeFolder) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string folder;  // under the test's folder
  };
  const std::string base = dir.string();
  const std::vector<Case> cases = {
      {{{"XDG_CONFIG_HOME", base + "/xdg"}, {"HOME", base + "/home"}}, "xdg/autostart"},
      {{{"HOME", base + "/home"}}, "home/.config/autostart"},
      // A relative XDG_CONFIG_HOME is not valid and is ignored.
      {{{"XDG_CONFIG_HOME", "xdg"}, {"HOME", base + "/home"}}, "home/.config/autostart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    path_vars = c.vars;
    make_app();
    EXPECT_EQ(set(true), (json{{"enabled", true}}));
    EXPECT_TRUE(fs::exists(dir / c.folder / "zorventis-agent-desktop.desktop"));
    EXPECT_EQ(set(false), (json{{"enabled", false}}));
    EXPECT_FALSE(fs::exists(dir / c.folder / "zorventis-agent-desktop.desktop"));
    app.reset();
  }
}

// The path goes into the Exec line quoted as the format wants, so that no character of it can
// change what the session starts at login, and reads back as the same program.
TEST_F(AutostartTest, ProgramPathsAreQuotedSoTheEntryStartsExactlyThatProgram) {
  struct Case {
    std::string program;
    std::string exec;  // as written in the file
  };
  const std::vector<Case> cases = {
      {"/usr/bin/zorventis-agent-desktop", "/usr/bin/zorventis-agent-desktop"},
      {"/home/ann/My Apps/zorventis-agent-desktop",
       R"("/home/ann/My Apps/zorventis-agent-desktop")"},
      {R"(/opt/say "hi"/zv)", R"("/opt/say \\"hi\\"/zv")"},
      {"/opt/$HOME/zv", R"("/opt/\\$HOME/zv")"},
      {R"(/opt/back\slash/zv)", R"("/opt/back\\\\slash/zv")"},
      {"/opt/`id`/zv", R"("/opt/\\`id\\`/zv")"},
      {"/opt/it's/zv", R"("/opt/it's/zv")"},
      {"/opt/a;rm -rf ~|x&y>z<w*?#(1)/zv", R"("/opt/a;rm -rf ~|x&y>z<w*?#(1)/zv")"},
      // A field code inside the path would be replaced when the entry is started.
      {"/opt/100%f/zv", "/opt/100%%f/zv"},
      {"/opt/50% off/zv", R"("/opt/50%% off/zv")"},
      {"/opt/tab\there/zv", R"("/opt/tab\there/zv")"},
      {"/opt/line\nbreak/zv", R"("/opt/line\nbreak/zv")"},
      {"/opt/\"$`\\ all/zv", R"("/opt/\\"\\$\\`\\\\ all/zv")"},
      {"/opt/zorventis-ünïcode/zv", "/opt/zorventis-ünïcode/zv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    program = c.program;
    make_app();
    EXPECT_EQ(set(true), (json{{"enabled", true}}));
    EXPECT_EQ(exec_line(), c.exec);
    EXPECT_EQ(desktop_exec_program(c.exec), c.program);
    EXPECT_EQ(get(), (json{{"enabled", true}}));
    app.reset();
  }
}

TEST_F(AutostartTest, APathTheFormatCannotCarryIsRefusedAndNothingIsWritten) {
  for (const std::string& bad :
       {std::string("/opt/bell\a/zv"), std::string("/opt/\xff/zv"), std::string("relative/zv")}) {
    SCOPED_TRACE(bad);
    program = bad;
    make_app();
    auto answer = run("agent_set_autostart", json{{"enabled", true}});
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().top().starts_with("cannot start this program at login: "))
        << answer.error().top();
    EXPECT_FALSE(fs::exists(entry()));
    app.reset();
  }
}

// What the entry says decides whether it starts this program: the operator (or the session's
// own settings) may have switched it off, or it may start another copy of the program.
TEST(AutostartEntryTest, EnabledOnlyWhenTheEntryStartsThisProgram) {
  const std::string head = "[Desktop Entry]\nType=Application\n";
  struct Case {
    std::string text;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {head + "Exec=/opt/zv/zorventis-agent-desktop\n", true},
      {head + "Exec = /opt/zv/zorventis-agent-desktop\n", true},
      {head + "Exec=/opt/zv/zorventis-agent-desktop\r\nHidden=false\n", true},
      {head + "Exec=\"/opt/zv/zorventis-agent-desktop\"\n", true},
      {head + "Exec=/opt/zv/zorventis-agent-desktop --minimized\n", true},
      {head + "Exec=/opt/zv/zorventis-agent-desktop\nHidden=true\n", false},
      {head + "Hidden=true\nExec=/opt/zv/zorventis-agent-desktop\n", false},
      {head + "Exec=/opt/zv/zorventis-agent-desktop\nX-GNOME-Autostart-enabled=false\n", false},
      {head + "Exec=/usr/bin/zorventis-agent-desktop\n", false},
      {head + "Exec=/opt/zv/zorventis-agent-desktop-old\n", false},
      {head + "Exec=/opt/zv/zorventis-agent-desktop %u\n", true},
      {head + "Exec=/opt/zv/zorventis-agent-desktop%u\n", false},
      {head + "Exec=\"/opt/zv/zorventis-agent-desktop\n", false},
      {head + "Exec=sh -c /opt/zv/zorventis-agent-desktop\n", false},
      {head + "Exec=\n", false},
      {head, false},
      {"[Other Group]\nExec=/opt/zv/zorventis-agent-desktop\n", false},
      {head + "[Desktop Action x]\nExec=/opt/zv/zorventis-agent-desktop\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(autostart_entry_starts(c.text, "/opt/zv/zorventis-agent-desktop"), c.enabled)
        << c.text;
  }
}

TEST_F(AutostartTest, AHiddenEntryReadsOffAndTurningItOnWritesItAgain) {
  make_app();
  write_file(entry(), "[Desktop Entry]\nType=Application\nExec=" + program + "\nHidden=true\n");
  EXPECT_EQ(get(), (json{{"enabled", false}}));
  EXPECT_EQ(set(true), (json{{"enabled", true}}));
  EXPECT_EQ(read_file(entry()).find("Hidden"), std::string::npos);
}

// A folder that cannot be written fails the call with the reason; it never answers as if the
// change had been made.
TEST_F(AutostartTest, AFolderThatCannotBeWrittenIsReportedAsAnError) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    bool enabled;         // what the change asks for
    std::string message;  // how the error begins
  };
  const std::string entry_path = entry().string();
  const std::string dir_path = autostart_dir().string();
  std::vector<Case> cases = {
      {"the autostart folder is a file", [&] { write_file(autostart_dir(), "x"); }, true,
       "cannot create " + dir_path + ": "},
      {"the entry's name is taken by a folder", [&] { fs::create_directories(entry() / "inside"); },
       true, "cannot write " + entry_path + ": replacing the file: "},
      {"the entry's name is taken by a folder, off",
       [&] { fs::create_directories(entry() / "inside"); }, false,
       "cannot remove " + entry_path + ": "},
  };
  if (::geteuid() != 0) {  // permissions do not bind root
    const auto read_only = [&] {
      fs::create_directories(autostart_dir());
      fs::permissions(autostart_dir(), fs::perms::owner_read | fs::perms::owner_exec);
    };
    cases.push_back({"a read-only folder", read_only, true,
                     "cannot write " + entry_path + ": creating the temporary file: "});
    cases.push_back({"a read-only folder holding the entry",
                     [&] {
                       write_file(entry(), *autostart_entry(program));
                       read_only();
                     },
                     false, "cannot remove " + entry_path + ": "});
  }
  make_app();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "config-home");
    c.prepare();
    auto answer = run("agent_set_autostart", json{{"enabled", c.enabled}});
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().top().starts_with(c.message)) << answer.error().top();
    if (fs::exists(autostart_dir())) {
      fs::permissions(autostart_dir(), fs::perms::owner_all, fs::perm_options::add);
    }
  }
}

TEST_F(AutostartTest, ASetWithoutAYesOrNoIsRefused) {
  make_app();
  for (const json& args : {json::object(), json{{"enabled", "true"}}, json{{"enabled", 1}},
                           json{{"enabled", nullptr}}, json::array()}) {
    auto answer = run("agent_set_autostart", args);
    ASSERT_FALSE(answer.ok()) << args.dump();
    EXPECT_EQ(answer.error().top(), "enabled must be true or false");
  }
  EXPECT_FALSE(fs::exists(autostart_dir()));
}

#ifdef ZV_HAVE_GIO
// The entry as the session reads it at login (GLib's desktop entry reader and launcher) starts
// exactly the program at the tricky path: a script there records the path it was started as.
// Paths with "%" are left out: the format writes them as "%%", which GLib's launcher reads back,
// but its loader looks for the program under the unexpanded name and refuses such an entry.
TEST_F(AutostartTest, TheSessionStartsExactlyThisProgram) {
  const fs::path marker = dir / "started-as";
  const std::vector<std::string> folders = {
      "plain",         "My Apps",     R"(say "hi")", "$HOME",
      R"(back\slash)", "`id`",        "it's",        "a;b|c&d>e<f*?#(1)~",
      "tab\there",     "line\nbreak", "ünïcode",
  };
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    program = (dir / "programs" / folder / "zorventis-agent-desktop").string();
    write_file(program, "#!/bin/sh\nprintf '%s' \"$0\" > '" + marker.string() + "'\n",
               fs::perms::owner_all);
    fs::remove(marker);
    make_app();
    ASSERT_EQ(set(true), (json{{"enabled", true}}));

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
    ASSERT_NE(info, nullptr) << "the session's reader refused the entry:\n" << read_file(entry());
    GPid pid = 0;
    GError* error = nullptr;
    const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
        info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
        [](GDesktopAppInfo*, GPid started, gpointer out) { *static_cast<GPid*>(out) = started; },
        &pid, &error);
    g_object_unref(info);
    ASSERT_TRUE(launched) << (error ? error->message : "");
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(read_file(marker), program);
    app.reset();
  }
}
#endif

}  // namespace
}  // namespace zv::desktop
