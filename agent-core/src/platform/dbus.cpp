#include "platform/dbus.h"

#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#ifdef ZV_HAVE_GIO
#include <dlfcn.h>

#include "platform/detail/dl.h"
#include <gio/gio.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#endif

namespace zv {

namespace {

// Only the transports that connect to a bus that is already there: "autolaunch:" would start
// a program (dbus-launch) to find or make one, and an unknown transport is nothing we rely on.
std::optional<std::string> usable_address(std::string_view address) {
  std::string out;
  while (!address.empty()) {
    const std::size_t end = address.find(';');
    const std::string_view entry = address.substr(0, end);
    address = end == std::string_view::npos ? std::string_view() : address.substr(end + 1);
    if (entry.starts_with("unix:") || entry.starts_with("tcp:") ||
        entry.starts_with("nonce-tcp:")) {
      if (!out.empty()) out += ';';
      out += entry;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> system_bus_address(const std::optional<std::string>& configured) {
  if (configured) return usable_address(*configured);
  if (auto env = environment("DBUS_SYSTEM_BUS_ADDRESS")) return usable_address(*env);
  return std::string("unix:path=/run/dbus/system_bus_socket");
}

std::optional<std::string> session_bus_address(const std::optional<std::string>& configured) {
  if (configured) return usable_address(*configured);
  if (auto env = environment("DBUS_SESSION_BUS_ADDRESS")) return usable_address(*env);
  return std::nullopt;
}

#ifdef ZV_HAVE_GIO

namespace {

// GIO, and the GLib stack under it, are loaded on first use: the daemon does not link GLib,
// and a process that never asks carries none of it. Null when the library is not installed.
struct GioApi {
  decltype(&g_dbus_connection_new_for_address_sync) connection_new_for_address_sync = nullptr;
  decltype(&g_dbus_connection_call_sync) connection_call_sync = nullptr;
  decltype(&g_dbus_connection_is_closed) connection_is_closed = nullptr;
  decltype(&g_object_ref) object_ref = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
  decltype(&g_cancellable_new) cancellable_new = nullptr;
  decltype(&g_cancellable_cancel) cancellable_cancel = nullptr;
  decltype(&g_error_free) error_free = nullptr;
  decltype(&g_io_error_quark) io_error_quark = nullptr;
  decltype(&g_variant_new) variant_new = nullptr;
  decltype(&g_variant_ref_sink) variant_ref_sink = nullptr;
  decltype(&g_variant_unref) variant_unref = nullptr;
  decltype(&g_variant_is_of_type) variant_is_of_type = nullptr;
  decltype(&g_variant_get_child_value) variant_get_child_value = nullptr;
  decltype(&g_variant_get_variant) variant_get_variant = nullptr;
  decltype(&g_variant_get_boolean) variant_get_boolean = nullptr;
  decltype(&g_variant_get_uint64) variant_get_uint64 = nullptr;
};

using detail::resolve;

const GioApi* gio() {
  static const GioApi* const kApi = []() -> const GioApi* {
    // Never unloaded: GLib cannot be.
    void* lib = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    static GioApi api;
    const bool ok = resolve(lib, "g_dbus_connection_new_for_address_sync",
                            api.connection_new_for_address_sync) &&
                    resolve(lib, "g_dbus_connection_call_sync", api.connection_call_sync) &&
                    resolve(lib, "g_dbus_connection_is_closed", api.connection_is_closed) &&
                    resolve(lib, "g_object_ref", api.object_ref) &&
                    resolve(lib, "g_object_unref", api.object_unref) &&
                    resolve(lib, "g_cancellable_new", api.cancellable_new) &&
                    resolve(lib, "g_cancellable_cancel", api.cancellable_cancel) &&
                    resolve(lib, "g_error_free", api.error_free) &&
                    resolve(lib, "g_io_error_quark", api.io_error_quark) &&
                    resolve(lib, "g_variant_new", api.variant_new) &&
                    resolve(lib, "g_variant_ref_sink", api.variant_ref_sink) &&
                    resolve(lib, "g_variant_unref", api.variant_unref) &&
                    resolve(lib, "g_variant_is_of_type", api.variant_is_of_type) &&
                    resolve(lib, "g_variant_get_child_value", api.variant_get_child_value) &&
                    resolve(lib, "g_variant_get_variant", api.variant_get_variant) &&
                    resolve(lib, "g_variant_get_boolean", api.variant_get_boolean) &&
                    resolve(lib, "g_variant_get_uint64", api.variant_get_uint64);
    return ok ? &api : nullptr;
  }();
  return kApi;
}

// A type string as a GVariantType, which is what G_VARIANT_TYPE does without its debug check
// (a call into GLib that this file does not link).
const GVariantType* variant_type(const char* type) {
  return reinterpret_cast<const GVariantType*>(type);  // NOLINT: GLib's own definition
}

// Whole milliseconds left until `deadline`, rounded up; 0 once it has passed.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                : static_cast<int>(left);
}

// An owned GVariant reference.
class Variant {
 public:
  Variant() = default;
  explicit Variant(GVariant* v) : v_(v) {}
  ~Variant() {
    if (v_ != nullptr) gio()->variant_unref(v_);
  }
  Variant(Variant&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  Variant& operator=(Variant&& o) noexcept {
    std::swap(v_, o.v_);
    return *this;
  }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;

  [[nodiscard]] GVariant* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }
  [[nodiscard]] bool is(const char* type) const {
    return v_ != nullptr && gio()->variant_is_of_type(v_, variant_type(type)) != FALSE;
  }

 private:
  GVariant* v_ = nullptr;
};

// One try at a bus connection, on a thread of its own so that whoever waits for it can give up
// at its deadline: GLib's connecting and authenticating block until the peer speaks, and a
// listener that accepts and stays silent would otherwise hold the caller for good. Giving up
// cancels the attempt, which ends its socket and authentication waits at once; whatever it
// still produces is dropped with it.
class ConnectAttempt {
 public:
  explicit ConnectAttempt(const GioApi& api) : api_(api), cancellable_(api.cancellable_new()) {}
  ~ConnectAttempt() {
    if (connection_ != nullptr) api_.object_unref(connection_);
    api_.object_unref(cancellable_);
  }
  ConnectAttempt(const ConnectAttempt&) = delete;
  ConnectAttempt& operator=(const ConnectAttempt&) = delete;

  // Connects and says Hello. The bus's Hello is ours to send (the connection is not opened as a
  // message bus connection) because GLib's own waits for it without a time limit or a way to
  // cancel it.
  void run(const std::string& address, Clock::time_point deadline) {
    GError* error = nullptr;
    GDBusConnection* connection = api_.connection_new_for_address_sync(
        address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, cancellable_,
        &error);
    if (error != nullptr) api_.error_free(std::exchange(error, nullptr));
    if (connection != nullptr) {
      const int ms = remaining_ms(deadline);
      GVariant* hello = ms == 0 ? nullptr
                                : api_.connection_call_sync(
                                      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "Hello", nullptr, variant_type("(s)"),
                                      G_DBUS_CALL_FLAGS_NONE, ms, cancellable_, &error);
      if (error != nullptr) api_.error_free(std::exchange(error, nullptr));
      if (hello != nullptr) {
        api_.variant_unref(hello);
      } else {
        api_.object_unref(std::exchange(connection, nullptr));
      }
    }
    std::lock_guard lock(mutex_);
    connection_ = connection;
    done_ = true;
    done_cv_.notify_all();
  }

  // True when the attempt has ended by `until`.
  bool wait_until(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    return done_cv_.wait_until(lock, until, [this] { return done_; });
  }

  void cancel() { api_.cancellable_cancel(cancellable_); }

  // The connection made, owned by the caller; null when the attempt failed or it was taken.
  GDBusConnection* take() {
    std::lock_guard lock(mutex_);
    return std::exchange(connection_, nullptr);
  }

 private:
  const GioApi& api_;
  GCancellable* const cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  GDBusConnection* connection_ = nullptr;
};

// At most one connection per bus address for the whole process, shared by every caller (a
// GDBusConnection may be used from any thread), and replaced once it fails. Callers that find
// an attempt under way wait for that one instead of starting another. No lock is held while
// anything waits on a bus.
class BusConnections {
 public:
  explicit BusConnections(const GioApi& api) : api_(api) {}

  // A reference to the connection to `address`, which the caller unrefs; null when none could
  // be made by `deadline`.
  GDBusConnection* acquire(const std::string& address, Clock::time_point deadline) {
    std::shared_ptr<ConnectAttempt> attempt;
    {
      std::lock_guard lock(mutex_);
      Slot& slot = slots_[address];
      if (slot.connection != nullptr && api_.connection_is_closed(slot.connection) != FALSE) {
        api_.object_unref(std::exchange(slot.connection, nullptr));
      }
      if (slot.connection != nullptr) {
        return static_cast<GDBusConnection*>(api_.object_ref(slot.connection));
      }
      if (!slot.pending) slot.pending = start(address, deadline);
      if (!slot.pending) return nullptr;
      attempt = slot.pending;
    }
    const bool ended = attempt->wait_until(deadline);
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[address];
    if (!ended) {
      // Nobody keeps waiting for an attempt that has outlasted a caller's limit: the next call
      // starts afresh.
      attempt->cancel();
      if (slot.pending == attempt) slot.pending.reset();
      return nullptr;
    }
    if (slot.pending == attempt) {
      slot.pending.reset();
      if (slot.connection != nullptr) api_.object_unref(slot.connection);
      slot.connection = attempt->take();
    }
    if (slot.connection == nullptr) return nullptr;
    return static_cast<GDBusConnection*>(api_.object_ref(slot.connection));
  }

  // Forgets `connection` if it is still the one kept for `address`.
  void drop(const std::string& address, GDBusConnection* connection) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(address);
    if (it != slots_.end() && it->second.connection == connection) {
      api_.object_unref(std::exchange(it->second.connection, nullptr));
    }
  }

 private:
  struct Slot {
    GDBusConnection* connection = nullptr;
    std::shared_ptr<ConnectAttempt> pending;
  };

  std::shared_ptr<ConnectAttempt> start(const std::string& address, Clock::time_point deadline) {
    auto attempt = std::make_shared<ConnectAttempt>(api_);
    try {
      std::thread([attempt, address, deadline] { attempt->run(address, deadline); }).detach();
    } catch (const std::system_error&) {
      return nullptr;  // no thread to spare: this call gets no answer from the bus
    }
    return attempt;
  }

  const GioApi& api_;
  std::mutex mutex_;
  std::map<std::string, Slot> slots_;
};

BusConnections& bus_connections(const GioApi& api) {
  // Never destroyed: an abandoned attempt's thread may still be running when the process ends.
  static auto* const kConnections = new BusConnections(api);
  return *kConnections;
}

// The calls of one answer to one bus, all within one deadline.
class Bus {
 public:
  Bus(const GioApi& api, std::string address, Clock::time_point deadline)
      : api_(api), address_(std::move(address)), deadline_(deadline) {}

  // The reply to a method call, of type `reply_type`; empty when the bus or the service does
  // not answer, or answers with another type. Services are never started for the call: a
  // poll must not start system services, and starting one can outlast the limit anyway.
  Variant call(const char* name, const char* path, const char* interface, const char* method,
               GVariant* parameters, const char* reply_type) {
    if (parameters != nullptr) parameters = api_.variant_ref_sink(parameters);
    Variant kept(parameters);
    // A second try only when the kept connection turns out to be closed (its bus restarted).
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (remaining_ms(deadline_) == 0) break;
      GDBusConnection* connection = bus_connections(api_).acquire(address_, deadline_);
      if (connection == nullptr) break;
      const int ms = remaining_ms(deadline_);
      GError* error = nullptr;
      GVariant* reply =
          ms == 0 ? nullptr
                  : api_.connection_call_sync(connection, name, path, interface, method, parameters,
                                              variant_type(reply_type),
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, ms, nullptr, &error);
      bool retry = false;
      if (reply == nullptr) {
        const bool closed =
            api_.connection_is_closed(connection) != FALSE ||
            (error != nullptr && error->domain == api_.io_error_quark() &&
             (error->code == G_IO_ERROR_CLOSED || error->code == G_IO_ERROR_BROKEN_PIPE ||
              error->code == G_IO_ERROR_CONNECTION_CLOSED));
        const bool silent = error != nullptr && error->domain == api_.io_error_quark() &&
                            error->code == G_IO_ERROR_TIMED_OUT;
        // A connection whose bus has gone, or stopped answering, is replaced on the next use.
        if (closed || silent) bus_connections(api_).drop(address_, connection);
        retry = closed;
      }
      if (error != nullptr) api_.error_free(error);
      api_.object_unref(connection);
      if (reply != nullptr) return Variant(reply);
      if (!retry) break;
    }
    return {};
  }

  // The value of a property; empty when it cannot be read.
  Variant property(const char* name, const char* path, const char* interface,
                   const char* property) {
    Variant reply = call(name, path, "org.freedesktop.DBus.Properties", "Get",
                         api_.variant_new("(ss)", interface, property), "(v)");
    if (!reply) return {};
    Variant boxed(api_.variant_get_child_value(reply.get(), 0));
    return Variant(api_.variant_get_variant(boxed.get()));
  }

 private:
  const GioApi& api_;
  std::string address_;
  Clock::time_point deadline_;
};

}  // namespace

std::optional<bool> DbusBus::bool_property(const char* name, const char* path,
                                           const char* interface, const char* property) const {
  const GioApi* api = gio();
  if (api == nullptr) return std::nullopt;
  Bus bus(*api, address_, deadline_);
  Variant value = bus.property(name, path, interface, property);
  if (!value.is("b")) return std::nullopt;
  return api->variant_get_boolean(value.get()) != FALSE;
}

std::optional<std::uint64_t> DbusBus::uint64_property(const char* name, const char* path,
                                                      const char* interface,
                                                      const char* property) const {
  const GioApi* api = gio();
  if (api == nullptr) return std::nullopt;
  Bus bus(*api, address_, deadline_);
  Variant value = bus.property(name, path, interface, property);
  if (!value.is("t")) return std::nullopt;
  return api->variant_get_uint64(value.get());
}

std::optional<std::uint64_t> DbusBus::call_for_uint64(const char* name, const char* path,
                                                      const char* interface,
                                                      const char* method) const {
  const GioApi* api = gio();
  if (api == nullptr) return std::nullopt;
  Bus bus(*api, address_, deadline_);
  Variant reply = bus.call(name, path, interface, method, nullptr, "(t)");
  if (!reply) return std::nullopt;
  Variant figure(api->variant_get_child_value(reply.get(), 0));
  return api->variant_get_uint64(figure.get());
}

#else  // no GIO: no bus answers

std::optional<bool> DbusBus::bool_property(const char*, const char*, const char*,
                                           const char*) const {
  return std::nullopt;
}
std::optional<std::uint64_t> DbusBus::uint64_property(const char*, const char*, const char*,
                                                      const char*) const {
  return std::nullopt;
}
std::optional<std::uint64_t> DbusBus::call_for_uint64(const char*, const char*, const char*,
                                                      const char*) const {
  return std::nullopt;
}

#endif  // ZV_HAVE_GIO

}  // namespace zv
