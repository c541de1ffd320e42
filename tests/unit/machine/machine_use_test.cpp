#include "machine/machine_use.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

#ifdef ZV_HAVE_GIO
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tests/support/path_shims.h"
#endif

namespace zv {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A power-supply folder as the kernel shows it: one entry per supply, each with its attribute
// files (written with the kernel's trailing newline).
using Attributes = std::map<std::string, std::string>;
using Supplies = std::map<std::string, Attributes>;

void make_supplies(const fs::path& dir, const Supplies& supplies) {
  fs::create_directories(dir);
  for (const auto& [name, attributes] : supplies) {
    fs::create_directories(dir / name);
    for (const auto& [file, text] : attributes) testing::write_file(dir / name / file, text + "\n");
  }
}

const Attributes kAcOnline{{"type", "Mains"}, {"online", "1"}};
const Attributes kAcOffline{{"type", "Mains"}, {"online", "0"}};
const Attributes kUsbOnline{{"type", "USB"}, {"online", "1"}};
const Attributes kDischarging{{"type", "Battery"}, {"status", "Discharging"}, {"scope", "System"}};

Attributes battery(const std::string& status) { return {{"type", "Battery"}, {"status", status}}; }

// Runs `fn` on a thread of its own and fails the test unless it returns within `limit`; nullopt
// then. The thread is left behind when it hangs, so that the test reports instead of hanging.
template <class T>
std::optional<T> within(milliseconds limit, std::function<T()> fn) {
  std::packaged_task<T()> task(std::move(fn));
  auto result = task.get_future();
  std::thread(std::move(task)).detach();
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within " << limit.count() << " ms";
    return std::nullopt;
  }
  return result.get();
}

TEST(PowerSupplyFolderTest, OnBatteryOnlyWhenASystemBatteryDischargesWithoutASupplyOnline) {
  struct Case {
    const char* name;
    Supplies supplies;
    bool expected;
  };
  const Case cases[] = {
      {"ac online, battery discharging", {{"AC", kAcOnline}, {"BAT0", kDischarging}}, false},
      {"ac offline, battery discharging", {{"AC", kAcOffline}, {"BAT0", kDischarging}}, true},
      {"battery alone, discharging", {{"BAT0", battery("Discharging")}}, true},
      {"battery charging", {{"AC", kAcOffline}, {"BAT0", battery("Charging")}}, false},
      {"battery full", {{"BAT0", battery("Full")}}, false},
      {"battery without a status", {{"BAT0", {{"type", "Battery"}}}}, false},
      {"no entries", {}, false},
      {"mouse battery discharging",
       {{"AC", kAcOffline},
        {"hidpp_battery_0", {{"type", "Battery"}, {"status", "Discharging"}, {"scope", "Device"}}}},
       false},
      {"mouse battery discharging beside a charging system battery",
       {{"BAT0", battery("Charging")},
        {"hid-mouse", {{"type", "Battery"}, {"status", "Discharging"}, {"scope", "Device"}}}},
       false},
      {"usb supply online", {{"ucsi-source-psy", kUsbOnline}, {"BAT0", kDischarging}}, false},
      {"older kernels' USB_C type online",
       {{"usb-c", {{"type", "USB_C"}, {"online", "1"}}}, {"BAT0", kDischarging}},
       false},
      {"programmable supply online (2)",
       {{"AC", {{"type", "Mains"}, {"online", "2"}}}, {"BAT0", kDischarging}},
       false},
      {"second battery discharging",
       {{"AC", kAcOffline}, {"BAT0", battery("Not charging")}, {"BAT1", kDischarging}},
       true},
      {"an entry without a type is ignored",
       {{"weird", {{"status", "Discharging"}}}, {"BAT0", battery("Full")}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir("zv-power");
    make_supplies(dir.path() / "power_supply", c.supplies);
    EXPECT_EQ(on_battery_from_power_supply(dir.path() / "power_supply"), c.expected);
  }
}

// In sysfs each entry is a link to its device's folder.
TEST(PowerSupplyFolderTest, EntriesThatAreLinksAreRead) {
  const testing::TempDir dir("zv-power");
  make_supplies(dir.path() / "devices", {{"BAT0", kDischarging}, {"AC", kAcOffline}});
  fs::create_directories(dir.path() / "class");
  fs::create_directory_symlink(dir.path() / "devices" / "BAT0", dir.path() / "class" / "BAT0");
  fs::create_directory_symlink(dir.path() / "devices" / "AC", dir.path() / "class" / "AC");
  EXPECT_EQ(on_battery_from_power_supply(dir.path() / "class"), true);
}

// An attribute that is a FIFO (nothing a kernel makes, but a folder given in the options may
// hold one) is read as empty, not waited on.
TEST(PowerSupplyFolderTest, AFifoInPlaceOfAnAttributeDoesNotHold) {
  const testing::TempDir dir("zv-power");
  make_supplies(dir.path(), {{"BAT0", {{"type", "Battery"}}}, {"BAT1", kDischarging}});
  ASSERT_EQ(::mkfifo((dir.path() / "BAT0" / "status").c_str(), 0600), 0);
  const fs::path& folder = dir.path();
  const auto answer = within<std::optional<bool>>(
      milliseconds(5000), [folder] { return on_battery_from_power_supply(folder); });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, true);
}

TEST(PowerSupplyFolderTest, AFolderThatCannotBeReadIsNoAnswer) {
  const testing::TempDir dir("zv-power");
  EXPECT_EQ(on_battery_from_power_supply(dir.path() / "missing"), std::nullopt);
  testing::write_file(dir.path() / "a-file", "Battery\n");
  EXPECT_EQ(on_battery_from_power_supply(dir.path() / "a-file"), std::nullopt);

  // Without any D-Bus answer either, on_battery cannot tell.
  MachineUseOptions options;
  options.system_bus_address = "unix:path=" + (dir.path() / "no-bus").string();
  options.power_supply_dir = dir.path() / "missing";
  EXPECT_EQ(on_battery(options), std::nullopt);
}

#ifdef ZV_HAVE_GIO

// The program's path through PATH; empty when it is not installed.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// A message bus of the test's own: dbus-daemon listening on a socket in `dir`, for as long as the
// object lives. It can be killed and started again at the same place.
class PrivateBus {
 public:
  PrivateBus(std::string program, fs::path dir)
      : program_(std::move(program)), dir_(std::move(dir)) {
    testing::write_file(dir_ / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=)" + (dir_ / "bus").string() +
                                               R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    start();
  }
  ~PrivateBus() { kill(); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The socket's address without the bus's guid, as the environment gives a bus: a bus started
  // again at the same place is reached at the same address.
  [[nodiscard]] std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }
  [[nodiscard]] bool running() const { return pid_ > 0; }

  // Starts the daemon and waits, within a limit, for it to print its address: it listens then.
  void start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<std::string> args{program_, "--nofork", "--print-address=1",
                                  "--config-file=" + (dir_ / "bus.conf").string()};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path = "PATH=/usr/bin:/bin";
    char* envp[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv.data(), envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    output_ = fds[0];
    if (pid_ > 0 && !read_address(milliseconds(10'000))) {
      ADD_FAILURE() << "dbus-daemon did not print its address";
      kill();
    }
  }

  // Ends the daemon at once, as a crash would.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (output_ >= 0) ::close(std::exchange(output_, -1));
  }

 private:
  bool read_address(milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string printed;
    while (printed.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) return false;
      printed.append(buffer, static_cast<std::size_t>(n));
    }
    return printed.starts_with("unix:");
  }

  std::string program_;
  fs::path dir_;
  pid_t pid_ = -1;
  int output_ = -1;  // the daemon's standard output, kept open while it runs
};

// IdleSinceHintMonotonic: `offset` from the monotonic clock at the time of the call, or 0.
struct Since {
  std::chrono::seconds offset{0};
  bool zero = false;
};

// What the fake services answer. Each value is GVariant text ("true", "uint64 5", "'yes'"); the
// declared type is the value's own, so that a test can give a wrong one. A service without a
// value does not own its name.
struct Script {
  std::optional<std::string> on_battery;  // UPower's OnBattery
  std::optional<std::string> idletime;    // Mutter's GetIdletime
  std::optional<std::string> idle_hint;   // logind's IdleHint
  std::optional<Since> idle_since;        // logind's IdleSinceHintMonotonic
};

GVariant* parse(const std::string& text) {
  GError* error = nullptr;
  GVariant* v = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &error);
  if (v == nullptr) {
    ADD_FAILURE() << "bad GVariant text " << text << ": " << error->message;
    g_error_free(error);
    return g_variant_ref_sink(g_variant_new_boolean(FALSE));
  }
  return v;
}

std::string type_of(const std::string& text) {
  GVariant* v = parse(text);
  std::string type = g_variant_get_type_string(v);
  g_variant_unref(v);
  return type;
}

// The power and session services on a bus, exported with GDBus from this process; their calls
// are served on a thread of their own.
class FakeServices {
 public:
  FakeServices(const std::string& address, Script script) : script_(std::move(script)) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      ADD_FAILURE() << "fake services cannot connect: " << error->message;
      g_error_free(error);
      return;
    }
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // Objects take the thread's default context as the one their calls are served on.
    g_main_context_push_thread_default(context_);
    if (script_.on_battery) {
      add("/org/freedesktop/UPower", R"(<node><interface name="org.freedesktop.UPower">
             <property name="OnBattery" type=")" +
                                         type_of(*script_.on_battery) +
                                         R"(" access="read"/></interface></node>)");
    }
    if (script_.idletime) {
      add("/org/gnome/Mutter/IdleMonitor/Core",
          R"(<node><interface name="org.gnome.Mutter.IdleMonitor"><method name="GetIdletime">
             <arg name="idletime" type=")" +
              type_of(*script_.idletime) + R"(" direction="out"/></method></interface></node>)");
    }
    if (script_.idle_hint) {
      std::string xml = R"(<node><interface name="org.freedesktop.login1.Manager">
             <property name="IdleHint" type=")" +
                        type_of(*script_.idle_hint) + R"(" access="read"/>)";
      if (script_.idle_since) {
        xml += R"(<property name="IdleSinceHintMonotonic" type="t" access="read"/>)";
      }
      add("/org/freedesktop/login1", xml + "</interface></node>");
    }
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    if (script_.on_battery) own("org.freedesktop.UPower");
    if (script_.idletime) own("org.gnome.Mutter.IdleMonitor");
    if (script_.idle_hint) own("org.freedesktop.login1");
  }

  ~FakeServices() {
    if (thread_.joinable()) {
      // Quit from inside the loop: a quit before the loop has started would be lost.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_, nullptr);
      g_source_attach(quit, context_);
      g_source_unref(quit);
      thread_.join();
    }
    if (connection_ != nullptr) {
      for (guint id : registrations_) g_dbus_connection_unregister_object(connection_, id);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    for (GDBusNodeInfo* info : infos_) g_dbus_node_info_unref(info);
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (context_ != nullptr) g_main_context_unref(context_);
  }
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  // The unique names on the bus: one per connection.
  int connections_on_bus() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus",
                                                  "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return -1;
    }
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    int count = 0;
    const gchar* name = nullptr;
    while (g_variant_iter_next(names, "&s", &name)) {
      if (name[0] == ':') ++count;
    }
    g_variant_iter_free(names);
    g_variant_unref(reply);
    return count;
  }

 private:
  void add(const std::string& path, const std::string& xml) {
    GError* error = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
    if (info == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    infos_.push_back(info);
    static const GDBusInterfaceVTable kVTable = {
        &FakeServices::method_call, &FakeServices::get_property, nullptr, {}};
    const guint id = g_dbus_connection_register_object(
        connection_, path.c_str(), info->interfaces[0], &kVTable, this, nullptr, &error);
    if (id == 0) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    registrations_.push_back(id);
  }

  void own(const char* name) {
    GError* error = nullptr;
    // DBUS_NAME_FLAG_DO_NOT_QUEUE; 1 is DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << "cannot own " << name << ": " << error->message;
      g_error_free(error);
      return;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    EXPECT_EQ(result, 1u) << name;
  }

  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                          gpointer self) {
    const Script& script = static_cast<FakeServices*>(self)->script_;
    if (std::string(method) != "GetIdletime" || !script.idletime) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "not scripted");
      return;
    }
    GVariant* value = parse(*script.idletime);
    g_dbus_method_invocation_return_value(invocation, g_variant_new_tuple(&value, 1));
    g_variant_unref(value);
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* property, GError** error, gpointer self) {
    const Script& script = static_cast<FakeServices*>(self)->script_;
    const std::string name = property;
    if (name == "OnBattery" && script.on_battery) return parse(*script.on_battery);
    if (name == "IdleHint" && script.idle_hint) return parse(*script.idle_hint);
    if (name == "IdleSinceHintMonotonic" && script.idle_since) {
      if (script.idle_since->zero) return g_variant_new_uint64(0);
      const auto now_us = static_cast<std::int64_t>(g_get_monotonic_time());
      const auto offset_us =
          std::chrono::duration_cast<std::chrono::microseconds>(script.idle_since->offset).count();
      return g_variant_new_uint64(static_cast<guint64>(now_us + offset_us));
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "not scripted");
    return nullptr;
  }

  Script script_;
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::vector<GDBusNodeInfo*> infos_;
  std::vector<guint> registrations_;
  std::thread thread_;
};

// An environment variable set (or unset, for nullopt) for as long as the object lives.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedVariable() { set(old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class MachineUseBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = find_program("dbus-daemon");
    if (daemon_.empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  }

  // A fresh bus in a folder of its own under the test's folder.
  std::unique_ptr<PrivateBus> new_bus(const std::string& name) {
    fs::create_directories(dir_.path() / name);
    auto bus = std::make_unique<PrivateBus>(daemon_, dir_.path() / name);
    EXPECT_TRUE(bus->running());
    return bus;
  }

  // Both buses at `address`, the power-supply folder at `power`.
  static MachineUseOptions options_for(const std::string& address, const fs::path& power,
                                       milliseconds timeout = milliseconds(2000)) {
    MachineUseOptions options;
    options.system_bus_address = address;
    options.session_bus_address = address;
    options.power_supply_dir = power;
    options.dbus_timeout = timeout;
    return options;
  }

  std::string daemon_;
  testing::TempDir dir_{"zv-machine-use"};
};

TEST_F(MachineUseBusTest, OnBatteryAsksUPowerFirstThenTheFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> on_battery;
    Supplies supplies;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {"upower says true over the folder", "true", {{"AC", kAcOnline}}, true},
      {"upower says false over the folder", "false", {{"BAT0", kDischarging}}, false},
      {"upower absent: discharging folder", std::nullopt, {{"BAT0", kDischarging}}, true},
      {"upower absent: ac online",
       std::nullopt,
       {{"AC", kAcOnline}, {"BAT0", kDischarging}},
       false},
      {"upower answers a string: the folder decides", "'yes'", {{"BAT0", kDischarging}}, true},
      {"upower answers a number: the folder decides", "uint32 0", {{"BAT0", kDischarging}}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "case" + std::to_string(n++);
    auto bus = new_bus(name);
    Script script;
    script.on_battery = c.on_battery;
    FakeServices services(bus->address(), script);
    make_supplies(dir_.path() / name / "power", c.supplies);
    EXPECT_EQ(on_battery(options_for(bus->address(), dir_.path() / name / "power")), c.expected);
  }
  // Neither UPower nor a readable folder: no answer.
  auto bus = new_bus("none");
  EXPECT_EQ(on_battery(options_for(bus->address(), dir_.path() / "none" / "missing")),
            std::nullopt);
}

TEST_F(MachineUseBusTest, IdleTimeFromMutterElseLogind) {
  struct Case {
    const char* name;
    Script script;
    std::optional<std::pair<milliseconds, milliseconds>> expected;  // inclusive range
  };
  const auto exactly = [](milliseconds ms) { return std::make_pair(ms, ms); };
  const auto about_90s = std::make_pair(milliseconds(90'000), milliseconds(100'000));
  const Case cases[] = {
      {"mutter answers first",
       {std::nullopt, "uint64 4321", "false", {}},
       exactly(milliseconds(4321))},
      {"mutter absent, logind active",
       {std::nullopt, std::nullopt, "false", {}},
       exactly(milliseconds(0))},
      {"mutter absent, logind idle for 90 s",
       {std::nullopt, std::nullopt, "true", Since{seconds(-90)}},
       about_90s},
      {"logind idle since a time in the future",
       {std::nullopt, std::nullopt, "true", Since{seconds(60)}},
       exactly(milliseconds(0))},
      {"logind idle since 0 (unknown)",
       {std::nullopt, std::nullopt, "true", Since{seconds(0), true}},
       std::nullopt},
      {"logind idle without a since",
       {std::nullopt, std::nullopt, "true", std::nullopt},
       std::nullopt},
      {"logind hint of a wrong type", {std::nullopt, std::nullopt, "'no'", {}}, std::nullopt},
      {"mutter answers a wrong type: logind",
       {std::nullopt, "uint32 5", "false", {}},
       exactly(milliseconds(0))},
      {"mutter figure beyond the duration type: logind",
       {std::nullopt, "uint64 18446744073709551615", "false", {}},
       exactly(milliseconds(0))},
      {"nothing answers", {}, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bus = new_bus("case" + std::to_string(n++));
    FakeServices services(bus->address(), c.script);
    const auto idle = user_idle_time(options_for(bus->address(), dir_.path()));
    if (!c.expected) {
      EXPECT_EQ(idle, std::nullopt) << idle->count();
      continue;
    }
    ASSERT_TRUE(idle.has_value());
    EXPECT_GE(*idle, c.expected->first);
    EXPECT_LE(*idle, c.expected->second);
  }
}

// Unset addresses come from the environment; without $DBUS_SESSION_BUS_ADDRESS there is no
// session bus, so Mutter is not asked even where it runs.
TEST_F(MachineUseBusTest, AddressesFromTheEnvironmentAndNoSessionBusWithoutOne) {
  auto bus = new_bus("env");
  Script script;
  script.on_battery = "true";
  script.idletime = "uint64 4321";
  script.idle_hint = "false";
  FakeServices services(bus->address(), script);

  ScopedVariable system("DBUS_SYSTEM_BUS_ADDRESS", bus->address());
  ScopedVariable session("DBUS_SESSION_BUS_ADDRESS", std::nullopt);

  MachineUseOptions options;
  options.power_supply_dir = dir_.path() / "missing";
  EXPECT_EQ(on_battery(options), true);
  EXPECT_EQ(user_idle_time(options), milliseconds(0));  // logind's, not Mutter's 4321
  session.set(bus->address());
  EXPECT_EQ(user_idle_time(options), milliseconds(4321));
}

// A listener that accepts connections and never speaks holds neither reader past its limit:
// the wait in the connection's authentication is given up, and the folder still answers.
TEST_F(MachineUseBusTest, ASilentListenerIsGivenUpAtTheLimit) {
  const fs::path socket_path = dir_.path() / "silent";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 64), 0);  // the kernel completes connections; nobody accepts

  make_supplies(dir_.path() / "power", {{"BAT0", kDischarging}});
  const auto timeout = milliseconds(300);
  const auto slack = milliseconds(1500);
  const MachineUseOptions options =
      options_for("unix:path=" + socket_path.string(), dir_.path() / "power", timeout);

  for (int round = 0; round < 2; ++round) {  // the second call tries afresh, just as bounded
    SCOPED_TRACE(round);
    const auto battery =
        within<std::optional<bool>>(timeout + slack, [options] { return on_battery(options); });
    ASSERT_TRUE(battery.has_value());
    EXPECT_EQ(*battery, true);
    // Two buses (the same address twice): the limit applies to each.
    const auto idle = within<std::optional<milliseconds>>(
        2 * timeout + slack, [options] { return user_idle_time(options); });
    ASSERT_TRUE(idle.has_value());
    EXPECT_EQ(*idle, std::nullopt);
  }
  ::close(listener);
}

// A bus that goes away between two calls: the next call does not hang on the dead connection
// (the folder answers), and once a bus is back at the address, it is used again.
TEST_F(MachineUseBusTest, ABusThatDiesIsLeftAndABusThatComesBackIsUsed) {
  auto bus = new_bus("restart");
  make_supplies(dir_.path() / "power", {{"AC", kAcOnline}, {"BAT0", kDischarging}});
  const MachineUseOptions options =
      options_for(bus->address(), dir_.path() / "power", milliseconds(1000));
  Script script;
  script.on_battery = "true";
  script.idletime = "uint64 1234";
  {
    FakeServices services(bus->address(), script);
    EXPECT_EQ(on_battery(options), true);
    EXPECT_EQ(user_idle_time(options), milliseconds(1234));
    bus->kill();
  }
  const auto slack = milliseconds(1500);
  const auto battery = within<std::optional<bool>>(options.dbus_timeout + slack,
                                                   [options] { return on_battery(options); });
  ASSERT_TRUE(battery.has_value());
  EXPECT_EQ(*battery, false);  // the folder's answer: mains online
  const auto idle = within<std::optional<milliseconds>>(
      2 * options.dbus_timeout + slack, [options] { return user_idle_time(options); });
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(*idle, std::nullopt);

  bus->start();
  ASSERT_TRUE(bus->running());
  FakeServices services(bus->address(), script);
  EXPECT_EQ(on_battery(options), true);
  EXPECT_EQ(user_idle_time(options), milliseconds(1234));
}

// Callers on several threads at once all get their answer, over one connection to the bus.
TEST_F(MachineUseBusTest, ConcurrentCallersShareOneConnection) {
  auto bus = new_bus("shared");
  Script script;
  script.idletime = "uint64 777";
  script.on_battery = "false";
  FakeServices services(bus->address(), script);
  const MachineUseOptions options = options_for(bus->address(), dir_.path() / "missing");

  constexpr int kThreads = 4;
  constexpr int kCalls = 10;
  std::vector<std::future<int>> answers;
  answers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    answers.push_back(std::async(std::launch::async, [options] {
      int right = 0;
      for (int i = 0; i < kCalls; ++i) {
        right += user_idle_time(options) == milliseconds(777) ? 1 : 0;
        right += on_battery(options) == false ? 1 : 0;
      }
      return right;
    }));
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), 2 * kCalls);
  // The fake services' connection and ours.
  EXPECT_EQ(services.connections_on_bus(), 2);
}

// An address that would have GLib start dbus-launch to find a session bus is not used: no
// program is started, and without another bus nothing answers.
TEST_F(MachineUseBusTest, AnAutolaunchAddressStartsNothing) {
  testing::PathShims shims;
  shims.add("dbus-launch", "exit 1");
  // GLib only autolaunches for an X display.
  ScopedVariable display("DISPLAY", ":99");
  make_supplies(dir_.path() / "power", {{"BAT0", kDischarging}});
  MachineUseOptions options;
  options.session_bus_address = "autolaunch:";
  options.system_bus_address = "autolaunch:;unix:path=" + (dir_.path() / "no-bus").string();
  options.power_supply_dir = dir_.path() / "power";
  EXPECT_EQ(user_idle_time(options), std::nullopt);
  EXPECT_EQ(on_battery(options), true);
  EXPECT_EQ(shims.args("dbus-launch"), "") << "dbus-launch was started";
}

#endif  // ZV_HAVE_GIO

}  // namespace
}  // namespace zv
