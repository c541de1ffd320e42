/*
 * Holds what the accept loop, the sessions and the threads calling TestServer share. Each session
 * takes a shared_ptr to it, so it outlives the server object if a session is still running.
 * Sessions add records under the mutex and signal the condition variable that wait_until sleeps
 * on.
 */
#pragma once

// Internal to the test server: shared state and the per-transport session entry points.

#include <map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "devnet/src/test_server.h"
#include "platform/task.h"

namespace zv::devnet {

struct TestServer::State : std::enable_shared_from_this<TestServer::State> {
  State(Executor e, HttpHandler h, WsHooks w, Options o)
      : ex(std::move(e)), http(std::move(h)), ws(std::move(w)), options(std::move(o)),
        accept_strand(make_strand_for(ex)), acceptor(accept_strand) {}

  Executor ex;
  HttpHandler http;
  WsHooks ws;
  Options options;
  std::unique_ptr<boost::asio::ssl::context> tls;
  // Declared before acceptor, which is constructed from it.
  Strand accept_strand;
  boost::asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
  TaskHandle accept_task;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ServerRequest> requests;
  std::vector<RecordedFrame> frames;
  std::size_t accepted = 0;
  std::size_t closed = 0;
  std::vector<std::shared_ptr<WsPeer>> peers;
  std::map<std::uint64_t, TaskHandle> closers;  // the session task of each live connection
  std::uint64_t next_id = 1;
  // Set under mutex by stop(); the accept loop checks it before handing out an id.
  bool stopped = false;

  // f runs with mutex held, so it must not lock it again; waiters are woken after the release.
  template <class F>
  void record(F&& f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }
};

// Serves one accepted connection until it ends.
Awaitable<void> serve_plain(std::shared_ptr<TestServer::State> state,
                            boost::asio::ip::tcp::socket socket, std::uint64_t id);
Awaitable<void> serve_tls(std::shared_ptr<TestServer::State> state,
                          boost::asio::ip::tcp::socket socket, std::uint64_t id);

}  // namespace zv::devnet
