#include "node/node_session.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <cstdlib>

#include "platform/channel.h"
#include "platform/task.h"
#include "platform/timeout.h"
#include "platform/url.h"

namespace zv {

// One open connection: its socket (used only on its strand), whether `disconnect` has ended
// it (its reader then reports nothing), and what the keep-alive watches: when a frame last
// arrived and since when a write has been waiting.
struct NodeSession::Connection {
  Connection(Strand s, std::unique_ptr<WsConnection> w, std::uint64_t e)
      : strand(std::move(s)),
        ws(std::move(w)),
        opened(Clock::now()),
        epoch(e),
        last_heard(opened) {}
  Strand strand;
  std::unique_ptr<WsConnection> ws;
  Clock::time_point opened;
  std::uint64_t epoch;
  std::mutex mutex;
  bool ended_by_disconnect = false;
  // Used on the strand only, by the reader, the writer and the keep-alive.
  Clock::time_point last_heard;
  std::optional<Clock::time_point> writing_since;

  void heard() { last_heard = Clock::now(); }
};

// The order of a connection's tasks in its Listed entry.
enum ConnectionTask : std::size_t { kWriterTask, kReaderTask, kKeepaliveTask };

namespace {

// Frames queued for the writer before write_room() waits: a backend that sends what must be
// answered faster than it reads the answers (or does not read them at all) meets TCP's
// back-pressure rather than a growing queue, and the keep-alive ends a write that stays stuck.
constexpr std::size_t kWriteQueueCapacity = 256;

bool is_auth_refusal(const std::optional<std::uint16_t>& code) {
  return code && (*code == 4001 || *code == 4002);
}

}  // namespace

std::shared_ptr<NodeSession> NodeSession::create(Executor ex, std::string ws_base,
                                                 ReconnectConfig reconnect, EventSender events,
                                                 Options options) {
  return std::shared_ptr<NodeSession>(new NodeSession(std::move(ex), std::move(ws_base), reconnect,
                                                      std::move(events), std::move(options)));
}

NodeSession::NodeSession(Executor ex, std::string ws_base, ReconnectConfig reconnect,
                         EventSender events, Options options)
    : ex_(std::move(ex)),
      base_(std::move(ws_base)),
      reconnect_(reconnect),
      events_(std::move(events)),
      options_(std::move(options)),
      tasks_mutex_(ex_) {}

NodeSession::~NodeSession() {
  // Tasks hold the session alive while they run, so nothing is listed here any more except
  // handles of tasks that already ended; stopping them again is harmless.
  for (auto& listed : tasks_) {
    for (auto& t : listed.tasks) t.stop();
  }
  std::lock_guard lock(episode_mutex_);
  episode_.stop();
}

std::string NodeSession::address_for(const std::optional<std::string>& api_key) const {
  if (!api_key) return base_ + "/api/v1/ws/node";
  return base_ + "/api/v1/ws/node?apiKey=" + *api_key;
}

std::string NodeSession::redacted_address(const std::optional<std::string>& api_key) const {
  if (!api_key) return address_for_display(base_) + "/api/v1/ws/node";
  return address_for_display(base_) + "/api/v1/ws/node?apiKey=***";
}

std::size_t NodeSession::running_tasks() const { return task_count_.load(); }

Awaitable<Result<void>> NodeSession::connect(std::optional<std::string> api_key) {
  {
    std::lock_guard lock(key_mutex_);
    key_slot_ = api_key;
  }
  // A reconnect episode still running would reconnect behind the caller's back, possibly with
  // a key the caller is replacing right now; the caller's connection supersedes it. The new
  // epoch is taken under the episode lock, so that a reader of an older connection can no
  // longer start an episode once this one is stopped, and an attempt already under way finds
  // itself superseded.
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(episode_mutex_);
    epoch = ++epoch_;
    refusals_ = 0;
    episode_.stop();
    episode_ = TaskHandle();
  }
  co_await disconnect();
  co_return co_await open_connection(std::move(api_key), epoch);
}

Awaitable<Result<void>> NodeSession::reconnect_now() {
  std::optional<std::string> key;
  {
    std::lock_guard lock(key_mutex_);
    key = key_slot_;
  }
  co_return co_await connect(std::move(key));
}

void NodeSession::close_for_good() {
  // Under the episode lock, so that no episode starts after this one is stopped.
  std::lock_guard lock(episode_mutex_);
  closed_ = true;
  episode_.stop();
  episode_ = TaskHandle();
}

Awaitable<void> NodeSession::close_gracefully(Clock::duration limit) {
  close_for_good();  // no episode may follow the end that the Close frame brings
  OutFrame bye;
  bye.kind = OutFrame::Kind::kClose;
  bye.code = 1000;
  bye.data = "node stopping";
  if (queue_frame(std::move(bye))) {
    std::vector<TaskHandle> readers;
    {
      auto guard = co_await tasks_mutex_.lock();
      for (const auto& listed : tasks_) readers.push_back(listed.tasks.at(kReaderTask));
    }
    const auto deadline = Clock::now() + limit;
    for (const TaskHandle& reader : readers) {
      if (!co_await reader.ended(deadline)) break;
    }
  }
  co_await close();
}

Awaitable<void> NodeSession::close() {
  close_for_good();
  auto guard = co_await tasks_mutex_.lock();
  co_await disconnect_locked();
}

void NodeSession::set_api_key(std::optional<std::string> api_key) {
  std::lock_guard lock(key_mutex_);
  key_slot_ = std::move(api_key);
}

Awaitable<void> NodeSession::disconnect() {
  auto guard = co_await tasks_mutex_.lock();
  co_await disconnect_locked();
}

Awaitable<void> NodeSession::disconnect_locked() {
  for (auto& listed : tasks_) {
    {
      std::lock_guard lock(listed.conn->mutex);
      listed.conn->ended_by_disconnect = true;
    }
    for (auto& t : listed.tasks) t.stop();
    // The socket is dropped without a Close frame; closing it on its strand ends every
    // pending operation at once.
    asio::post(listed.conn->strand, [conn = listed.conn] { conn->ws->abort(); });
  }
  tasks_.clear();
  task_count_ = 0;
  {
    std::lock_guard lock(write_mutex_);
    write_slot_.reset();
  }
  co_return;
}

Awaitable<Result<void>> NodeSession::open_connection(std::optional<std::string> api_key,
                                                     std::uint64_t epoch) {
  if (closed_) co_return Error("connection closed");
  auto strand = make_strand_for(ex_);
  // The connection belongs to the strand that its writer, reader and keep-alive share.
  auto opening = WsConnection::connect(address_for(api_key), options_.ws);
  auto ws = co_await asio::co_spawn(strand, std::move(opening), asio::use_awaitable);
  if (!ws) co_return std::move(ws).error();

  auto conn = std::make_shared<Connection>(strand, std::move(*ws), epoch);
  auto guard = co_await tasks_mutex_.lock();
  if (closed_ || epoch != epoch_) {
    // Closed for good, or superseded by a later connect(), while this connection was opening.
    asio::post(strand, [conn] { conn->ws->abort(); });
    co_return Error(closed_ ? "connection closed" : "connection superseded");
  }
  // The keep-alive counts every frame the backend sends, Pongs included, as a sign of life.
  std::weak_ptr<Connection> watched = conn;
  asio::post(strand, [conn, watched] {
    conn->ws->on_control([watched](WsControl, std::string_view) {
      if (auto c = watched.lock()) c->heard();
    });
  });
  auto [tx, rx] = Channel<OutFrame>::create(ex_, kWriteQueueCapacity);
  {
    std::lock_guard lock(write_mutex_);
    write_slot_ = std::move(tx);
  }
  auto self = shared_from_this();
  Listed listed{conn, {}};
  // Each task holds the session from its creation: one that has not begun to run when the
  // session's last owner lets go must not find it gone.
  // In the order of ConnectionTask.
  listed.tasks.push_back(spawn_on(strand, writer(self, conn, std::move(rx)), "ws-writer"));
  listed.tasks.push_back(spawn_on(strand, reader(self, conn), "ws-reader"));
  listed.tasks.push_back(spawn_on(strand, keepalive(self, conn), "ws-keepalive"));
  tasks_.push_back(std::move(listed));
  task_count_ += 3;
  co_return Result<void>();
}

Result<void> NodeSession::queue_message(std::string_view type, const json& data) {
  auto text = encode_envelope(type, data);
  if (!text) return std::move(text).error();
  OutFrame frame;
  frame.kind = OutFrame::Kind::kText;
  frame.data = std::move(*text);
  return queue_frame(std::move(frame));
}

Awaitable<void> NodeSession::write_room() {
  std::optional<Channel<OutFrame>::Room> room;
  {
    std::lock_guard lock(write_mutex_);
    if (write_slot_) room = write_slot_->room();
  }
  if (room) (void)co_await room->wait();
}

Result<void> NodeSession::queue_frame(OutFrame frame) {
  std::lock_guard lock(write_mutex_);
  if (!write_slot_) return Error("Not connected");
  if (!write_slot_->push(std::move(frame))) return Error("Write channel closed");
  return Result<void>();
}

Awaitable<void> NodeSession::writer(std::shared_ptr<NodeSession> self,
                                    std::shared_ptr<Connection> conn,
                                    Channel<OutFrame>::Receiver frames) {
  for (;;) {
    auto frame = co_await frames.recv();
    if (!frame) break;
    Result<void> written;
    conn->writing_since = Clock::now();
    switch (frame->kind) {
      case OutFrame::Kind::kText:
        written = co_await conn->ws->send_text(std::move(frame->data));
        break;
      case OutFrame::Kind::kPing:
        written = co_await conn->ws->send_ping(std::move(frame->data));
        break;
      case OutFrame::Kind::kPong:
        written = co_await conn->ws->send_pong(std::move(frame->data));
        break;
      case OutFrame::Kind::kClose:
        written = co_await conn->ws->send_close(frame->code, std::move(frame->data));
        break;
    }
    conn->writing_since.reset();
    if (!written) break;  // the frame is lost; later sends see "Write channel closed"
  }
  frames.close();
}

Awaitable<void> NodeSession::reader(std::shared_ptr<NodeSession> self,
                                    std::shared_ptr<Connection> conn) {
  WsReceived end;
  for (;;) {
    auto received = co_await conn->ws->receive();
    conn->heard();
    if (received.kind == WsReceived::Kind::kText) {
      // Text that is not JSON is dropped without a trace; the connection stays up.
      if (auto message = decode_inbound(received.data)) {
        // Nothing more is read until the agent has room for this message: every message read
        // is handed on, none is dropped, and a backend that sends faster than the node handles
        // its messages finds its frames waiting in its own socket. The wait is not the
        // backend's silence.
        AgentEvent event = AgentEvent::from_message(std::move(*message));
        event.epoch = conn->epoch;
        (void)co_await events_.send(std::move(event));  // a closed event channel drops it
        conn->heard();
      }
      continue;
    }
    if (received.kind == WsReceived::Kind::kBinary) continue;
    end = std::move(received);
    break;
  }
  // Pings are answered by the WebSocket layer itself (with the same payload) while this
  // reader waits, so they need no frame of ours.
  std::lock_guard lock(conn->mutex);
  if (conn->ended_by_disconnect) co_return;
  if (end.kind == WsReceived::Kind::kClosed && end.close_code) {
    emit(AgentEvent::disconnected(end.close_code, end.close_reason), conn->epoch);
  } else {
    emit(AgentEvent::disconnected(std::nullopt, std::nullopt), conn->epoch);
  }
  // A key refused at once is refused again: such drops space out along the back-off instead of
  // starting over at the base delay every time.
  const bool refused = end.kind == WsReceived::Kind::kClosed && is_auth_refusal(end.close_code);
  start_episode(conn->opened + options_.min_reconnect_cycle, conn->epoch, refused);
}

Awaitable<void> NodeSession::keepalive(std::shared_ptr<NodeSession> self,
                                       std::shared_ptr<Connection> conn) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto period = options_.keepalive_period;
  auto ping_due = Clock::now();
  for (;;) {
    // A backend that stopped answering (a half-open connection after sleep or a NAT timeout,
    // or one that stopped reading) would otherwise hold the node "connected" for good while
    // everything it sends goes nowhere: no frame for two periods, or a write stuck for one,
    // ends the connection, and its reader reports the drop and reconnects. The task wakes for
    // the next ping and at the moment the silence reaches its limit, whichever comes first, so
    // a stall is noticed when it is due rather than at the next ping after it.
    auto wake = std::min(ping_due, conn->last_heard + 2 * period);
    if (conn->writing_since) wake = std::min(wake, *conn->writing_since + period);
    timer.expires_at(wake);
    auto [ec] = co_await timer.async_wait(kUseAwaitable);
    if (ec) co_return;
    const auto now = Clock::now();
    if (now - conn->last_heard >= 2 * period ||
        (conn->writing_since && now - *conn->writing_since >= period)) {
      conn->ws->abort();
      co_return;
    }
    if (now < ping_due) continue;
    OutFrame ping;
    ping.kind = OutFrame::Kind::kPing;
    if (!queue_frame(std::move(ping))) co_return;
    // Due times advance by whole periods from the first ping, so ticks that fell due while
    // the task was held up are caught up at once.
    ping_due += period;
  }
}

void NodeSession::emit(AgentEvent event, std::uint64_t epoch) {
  event.epoch = epoch;
  events_.push(std::move(event));  // a closed event channel drops it
}

void NodeSession::start_episode(Clock::time_point not_before, std::uint64_t epoch, bool refused) {
  std::lock_guard lock(episode_mutex_);
  // A later connect() has taken over: what its predecessor's reader saw is no reason to
  // reconnect behind it.
  if (closed_ || epoch != epoch_) return;
  const std::uint32_t first = refused ? ++refusals_ : (refusals_ = 0);
  episode_.stop();
  episode_ =
      spawn(ex_, reconnect_episode(shared_from_this(), not_before, epoch, first), "ws-reconnect");
}

Awaitable<void> NodeSession::reconnect_episode(std::shared_ptr<NodeSession> self,
                                               Clock::time_point not_before, std::uint64_t epoch,
                                               std::uint32_t first_attempt) {
  ReconnectEpisode episode;
  episode.config = reconnect_;
  episode.first_attempt = first_attempt;
  episode.not_before = not_before;
  episode.attempt = [this, epoch](std::uint32_t) { return reconnect_attempt(epoch); };
  // The event stays as the moment the configured attempts are spent; the episode goes on.
  episode.budget_spent = [this, epoch] {
    emit(AgentEvent::error("Max reconnect attempts (" + std::to_string(reconnect_.max_retries) +
                           ") reached"),
         epoch);
  };
  episode.random = options_.reconnect_random;
  co_await run_reconnect_episode(std::move(episode));
}

// One attempt of an episode: true when the episode is over (connected, closed for good, or
// superseded by a later connect()).
Awaitable<bool> NodeSession::reconnect_attempt(std::uint64_t epoch) {
  std::optional<std::string> key;
  {
    std::lock_guard lock(key_mutex_);
    key = key_slot_;
  }
  {
    auto guard = co_await tasks_mutex_.lock();
    if (closed_ || epoch != epoch_) co_return true;
    co_await disconnect_locked();
  }
  auto opened = co_await open_connection(std::move(key), epoch);
  co_return opened.ok() || closed_ || epoch != epoch_;
}

}  // namespace zv
