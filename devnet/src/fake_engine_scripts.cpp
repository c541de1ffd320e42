// Scripted departures from the development engine's own answers: the Scripted presets, the
// queue of scripts per path, and how a script changes an answer (replaced, another status, an
// edited body, a delay, or a fault on the wire).

#include <utility>

#include "devnet/src/fake_engine_state.h"

namespace zv::devnet {

using std::chrono::milliseconds;

namespace {

void cut_mid_body(Reply& r) {
  if (r.chunks.empty()) {
    r.declared_length = r.body.size();
    r.body.resize(r.body.size() / 2);
  } else {
    std::size_t total = 0;
    for (const auto& c : r.chunks) total += c.data.size();
    std::size_t keep = total / 2;
    std::vector<Chunk> kept;
    for (auto& c : r.chunks) {
      if (keep == 0) break;
      if (c.data.size() > keep) c.data.resize(keep);
      keep -= c.data.size();
      kept.push_back(std::move(c));
    }
    r.chunks = std::move(kept);
  }
  r.end_abruptly = true;
}

// Status 200 with a body that is not JSON: cut in half, or every streamed line cut in half.
void malform_body(Reply& r) {
  r.status = 200;
  if (r.chunks.empty()) {
    r.body.resize(r.body.size() / 2);
  } else {
    for (auto& c : r.chunks) {
      if (!c.data.empty() && c.data.back() == '\n') c.data.pop_back();
      c.data.resize(c.data.size() / 2);
      c.data += '\n';
    }
  }
}

}  // namespace

Scripted Scripted::replace(Reply reply) {
  Scripted s;
  s.answer = std::move(reply);
  return s;
}

Scripted Scripted::with_status(unsigned code) {
  Scripted s;
  s.status = code;
  return s;
}

Scripted Scripted::editing(std::function<void(ordered_json&)> edit) {
  Scripted s;
  s.edit = std::move(edit);
  return s;
}

Scripted Scripted::delayed(milliseconds delay) {
  Scripted s;
  s.delay = delay;
  return s;
}

Scripted Scripted::failing(Fault fault) {
  Scripted s;
  s.fault = fault;
  return s;
}

std::optional<Scripted> FakeEngine::State::take_script(std::string_view path) {
  std::lock_guard lock(mutex);
  for (auto it = scripts.begin(); it != scripts.end(); ++it) {
    if (it->path != path) continue;
    Scripted s = it->script;
    if (it->left != kEveryRequest && --it->left == 0) scripts.erase(it);
    return s;
  }
  return std::nullopt;
}

Reply FakeEngine::State::finish(Answer answer, const std::optional<Scripted>& script) {
  Reply r;
  bool whole = true;
  milliseconds delay = answer.delay;
  if (script && script->answer) {
    r = *script->answer;
    whole = false;
    delay = r.delay;
  } else if (script && script->status) {
    r = render(engine_detail::error_of(
        answer.api, *script->status,
        "zv-devnet engine: scripted status " + std::to_string(*script->status)));
    whole = false;
    delay = milliseconds(0);
  } else {
    if (script && script->edit) {
      if (answer.streamed) {
        for (auto& line : answer.lines) script->edit(line.value);
      } else {
        script->edit(answer.body);
      }
    }
    r = render(answer);
    using Fault = Scripted::Fault;
    const Fault fault = script ? script->fault : Fault::kNone;
    whole = fault == Fault::kNone;
    switch (fault) {
      case Fault::kNone:
        break;
      case Fault::kNeverAnswer:
        r.never_answer = true;
        break;
      case Fault::kCloseWithoutAnswer:
        r.close_without_answer = true;
        break;
      case Fault::kCloseMidBody:
        cut_mid_body(r);
        break;
      case Fault::kMalformedBody:
        malform_body(r);
        break;
    }
  }
  if (script) delay += script->delay;
  r.delay = delay;
  if (whole && answer.registers) {
    // Listed from the moment the answer's last piece is due: a client that has read the whole
    // answer always finds the model, and none finds it earlier.
    Clock::duration due = delay;
    for (const auto& c : r.chunks) due += c.delay;
    put_model(std::move(*answer.registers), Clock::now() + due);
  }
  return r;
}

}  // namespace zv::devnet
