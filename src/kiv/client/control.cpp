/*
 * Runs one control session as coroutines on the connection's executor. The worker starts a reader,
 * a writer and a message handler; incoming messages go from the reader through readCh to the
 * handler, and outgoing ones, from the handler and the proxy layer, through sendCh to the writer.
 * The end of the reader starts the teardown: it sets closedCh, and the worker then stops the
 * stages one after another and sets closedDoneCh. The handler, the writer and GracefulClose
 * therefore end a session by closing conn, which the reader notices.
 */
#include "kiv/client/control.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/crypto/crypto.h"
#include "kiv/mux/frame.h"

namespace kiv::client {

using vorlo::Error;

namespace {

// A control stream closed on our side, by the server, or by the end of the multiplexed session
// is a plain end of stream; anything else is a read error.
bool IsPlainEnd(const Error& err) {
  return vorlo::Is(err, vorlo::ErrEOF) || vorlo::Is(err, mux::ErrStreamClosed) ||
         vorlo::Is(err, mux::ErrSessionShutdown) || vorlo::Is(err, vorlo::ErrClosed);
}

// Gives a type name only while an exception is being handled, since it asks the runtime for the
// current one; elsewhere it returns the fallback text. __cxa_demangle allocates its result with
// malloc, hence the free, which accepts the null left by a failed demangling.
std::string CurrentExceptionType() {
  auto* t = abi::__cxa_current_exception_type();
  if (!t) return "unknown exception";
  int status = 0;
  char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
  std::string s = (status == 0 && name) ? name : t->name();
  std::free(name);
  return s;
}

void LogPanic(const log::Logger& xl, const std::string& what) {
  xl.Error("panic error: %v", what);
  xl.Error("%s", "exception of type " + CurrentExceptionType() + " caught at the task boundary");
}

}  // namespace

asio::awaitable<Error> ControlTransporter::Send(msg::Message m) {
  // The local copy keeps the queue alive while Send waits for room, even if this transporter is
  // destroyed meanwhile.
  auto q = sendCh_;
  co_return co_await q->Send(std::move(m));
}

std::shared_ptr<Control> NewControl(vorlo::Context ctx, std::string runID, ConnPtr conn,
                                    ConnectionManagerPtr cm, const config::ClientCommonConfig& cfg,
                                    std::vector<config::ProxyConfigurerPtr> pxyCfgs,
                                    std::vector<std::shared_ptr<config::VisitorConfigurer>>,
                                    std::shared_ptr<auth::Setter> authSetter,
                                    const Timing& timing) {
  return std::make_shared<Control>(std::move(ctx), std::move(runID), std::move(conn),
                                   std::move(cm), cfg, std::move(pxyCfgs), std::move(authSetter),
                                   timing);
}

Control::Control(vorlo::Context c, std::string rid, ConnPtr cn, ConnectionManagerPtr m,
                 const config::ClientCommonConfig& cfg, std::vector<config::ProxyConfigurerPtr> p,
                 std::shared_ptr<auth::Setter> as, const Timing& timing)
    : ctx(std::move(c)),
      runID(std::move(rid)),
      pxyCfgs(std::move(p)),
      conn(std::move(cn)),
      cm(std::move(m)),
      clientCfg(cfg),
      authSetter(std::move(as)),
      timing_(timing) {
  xl = log::FromContextSafe(ctx);
  ex_ = conn->GetExecutor();
  sendCh = std::make_shared<io::Queue<msg::Message>>(ex_, kControlQueueCapacity);
  readCh = std::make_shared<io::Queue<msg::Message>>(ex_, kControlQueueCapacity);
  closedCh = std::make_unique<io::Signal>(ex_);
  closedDoneCh = std::make_unique<io::Signal>(ex_);
  readerShutdown = std::make_unique<io::Shutdown>(ex_);
  writerShutdown = std::make_unique<io::Shutdown>(ex_);
  msgHandlerShutdown = std::make_unique<io::Shutdown>(ex_);
  // The callback holds the logger itself instead of this, so reporting a failed task does not
  // depend on the Control.
  tasks_ = std::make_unique<io::TaskGroup>(ex_, [l = xl](std::string_view task, std::string_view what) {
    l->Error("task [%s] ended by an exception: %s", task, what);
  });
  // Must follow the creation of sendCh, whose pointer it copies. The manager then takes the
  // transporter, which puts proxy messages into the queue the writer drains.
  msgTransporter = std::make_shared<ControlTransporter>(sendCh);
  pm = proxy::NewManager(ctx, clientCfg, msgTransporter, timing_);
}

namespace {

// Runs `f` when the scope ends, also when an exception leaves it: a task's end-of-task signal
// must be set however the task ends, or the session's teardown waits for it forever.
template <class F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

}  // namespace

// Needs a Control already owned by a shared_ptr, because shared_from_this fails otherwise; the
// constructor could not start these tasks. The captured self keeps the session alive while its
// worker runs.
void Control::Run() {
  auto self = shared_from_this();
  tasks_->Spawn("control worker", [self]() { return self->worker(); });
  auto m = pm;
  auto cfgs = pxyCfgs;
  // This lambda is itself a coroutine and reads m and cfgs from its captures, so the callable has
  // to live as long as the coroutine does.
  tasks_->Spawn("proxy reload", [m, cfgs]() -> asio::awaitable<void> { co_await m->Reload(cfgs); });
}

asio::awaitable<void> Control::Join() {
  auto self = shared_from_this();
  co_await tasks_->Join();
}

asio::awaitable<void> Control::worker() {
  auto self = shared_from_this();
  // Should the worker itself fail, the session still ends completely.
  OnExit ended([this] {
    // Already set after a normal teardown, so the steps below run only when an exception cut the
    // worker short.
    if (closedDoneCh->IsSet()) return;
    conn->Close();
    closedDoneCh->Set();
    (void)cm->Close();
  });
  tasks_->Spawn("control message handler", [self]() { return self->msgHandler(); });
  tasks_->Spawn("control reader", [self]() { return self->reader(); });
  tasks_->Spawn("control writer", [self]() { return self->writer(); });

  // The stages stop in the direction of the data. Closing readCh lets the handler leave its
  // receive loop once the reader has ended.
  co_await closedCh->Wait();
  readCh->Close();
  co_await readerShutdown->WaitDone();
  co_await msgHandlerShutdown->WaitDone();
  // Waits until the handler is done, because the handler still queues heartbeats. Closing the
  // queue ends the writer's loop; messages the proxy manager sends after this fail instead of
  // waiting for room nobody makes.
  sendCh->Close();
  co_await writerShutdown->WaitDone();
  co_await pm->Close();
  closedDoneCh->Set();
  (void)cm->Close();
}

asio::awaitable<void> Control::reader() {
  auto self = shared_from_this();
  // Runs on an exception as well, so a failing reader still wakes the worker.
  OnExit ended([this] {
    closedCh->Set();
    readerShutdown->Done();
  });
  try {
    auto encReader = crypto::NewReader(conn, clientCfg.Auth.Token);
    while (true) {
      auto m = co_await msg::ReadMsg(*encReader);
      if (!m) {
        if (IsPlainEnd(m.error())) {
          xl->Debug("read from control connection EOF");
        } else {
          xl->Warn("read error: %v", m.error());
          conn->Close();
        }
        break;
      }
      // A full readCh suspends the reader here, so a slow handler holds back further reads from
      // the stream.
      msg::Message item = std::move(*m);
      (void)co_await readCh->Send(std::move(item));
    }
  } catch (const std::exception& e) {
    LogPanic(*xl, e.what());
  }
}

asio::awaitable<void> Control::writer() {
  auto self = shared_from_this();
  // A writer that ends by an exception closes the connection (the reader sees the end, the
  // session tears down and the service reconnects) and still reports its end.
  bool normalEnd = false;
  // Holds normalEnd by reference and so must be declared after it: locals are destroyed in reverse
  // order, and the flag has to exist when the guard reads it.
  OnExit ended([this, &normalEnd] {
    if (!normalEnd) conn->Close();
    writerShutdown->Done();
  });
  auto encWriter = crypto::NewWriter(conn, clientCfg.Auth.Token);
  if (!encWriter) {
    xl->Error("crypto new writer error: %v", encWriter.error());
    conn->Close();
    // The connection is closed already, so the guard need not do it.
    normalEnd = true;
    co_return;
  }
  bool failed = false;
  while (true) {
    auto m = co_await sendCh->Receive();
    if (!m) {
      if (!failed) xl->Info("control writer is closing");
      break;
    }
    if (failed) continue;  // nothing more goes out; keep producers from blocking on a full queue
    auto err = co_await msg::WriteMsg(**encWriter, *m);
    if (err) {
      xl->Warn("write message to control connection error: %v", err);
      failed = true;
      // Reports the end early, so a teardown need not wait for the draining loop. The guard calls
      // Done again when the loop finishes, so Done has to accept a second call.
      writerShutdown->Done();
    }
  }
  normalEnd = true;
}

asio::awaitable<void> Control::msgHandler() {
  auto self = shared_from_this();
  OnExit ended([this] { msgHandlerShutdown->Done(); });
  try {
    using Clock = std::chrono::steady_clock;
    const auto& t = clientCfg.Transport;
    // An interval of 0 turns off both sending and checking. With interval 30 and timeout 90 both
    // are on, but TCPMux leaves just the sending: pongs are then logged and their age is not
    // judged.
    const bool sendBeat = t.HeartbeatInterval > 0;
    const bool checkBeat =
        t.HeartbeatInterval > 0 && t.HeartbeatTimeout > 0 && !t.TCPMux.value_or(false);
    const auto beatInterval = t.HeartbeatInterval * timing_.heartbeatUnit;
    const auto beatTimeout = t.HeartbeatTimeout * timing_.heartbeatUnit;
    auto now = Clock::now();
    auto nextSend = now + beatInterval;
    auto nextCheck = now + timing_.heartbeatCheckInterval;
    // Counts as a first pong, so the server gets the whole timeout before a check can fail.
    lastPong = now;

    while (true) {
      // The earlier of the two due times wins: a send due in 30 s and a check due in 1 s wake the
      // loop after 1 s. With both off there is no deadline.
      std::optional<Clock::time_point> deadline;
      if (sendBeat) deadline = nextSend;
      if (checkBeat) deadline = deadline ? std::min(*deadline, nextCheck) : nextCheck;
      msg::Message m;
      auto st = co_await readCh->ReceiveUntil(m, deadline);
      if (st == io::Queue<msg::Message>::RecvStatus::kClosed) break;
      if (st == io::Queue<msg::Message>::RecvStatus::kTimeout) {
        now = Clock::now();
        // Ticks missed during a stall are skipped, not made up: with a 1 s interval, a check due
        // at 5 s and handled at 7.3 s is next due at 8 s. The check interval must be positive, or
        // the catch-up loop would not end.
        if (checkBeat && now >= nextCheck) {
          while (nextCheck <= now) nextCheck += timing_.heartbeatCheckInterval;
          if (now - lastPong > beatTimeout) {
            xl->Warn("heartbeat timeout");
            conn->Close();
            break;
          }
        }
        if (sendBeat && now >= nextSend) {
          while (nextSend <= now) nextSend += beatInterval;
          xl->Debug("send heartbeat to server");
          msg::Ping ping;
          (void)authSetter->SetPing(ping);
          msg::Message beat = ping;
          (void)co_await sendCh->Send(std::move(beat));
        }
        continue;
      }
      if (std::holds_alternative<msg::ReqWorkConn>(m)) {
        // Dialling and the exchange that follows wait on the server, so they run as a task of
        // their own and the handler stays free for pongs and proxy responses.
        tasks_->Spawn("work connection", [self]() { return self->handleReqWorkConn(); });
      } else if (auto* r = std::get_if<msg::NewProxyResp>(&m)) {
        handleNewProxyResp(*r);
      } else if (auto* p = std::get_if<msg::Pong>(&m)) {
        if (!p->Error.empty()) {
          xl->Error("Pong contains error: %s", p->Error);
          conn->Close();
          break;
        }
        lastPong = Clock::now();
        xl->Debug("receive heartbeat from server");
      }
    }
  } catch (const std::exception& e) {
    LogPanic(*xl, e.what());
  }
}

void Control::handleNewProxyResp(const msg::NewProxyResp& m) {
  // A refusal by the server travels in m.Error and is passed on, so the manager learns of it too.
  // A set Error tests as true.
  if (Error err = pm->StartProxy(m.ProxyName, m.RemoteAddr, m.Error)) {
    xl->Warn("[%s] start error: %v", m.ProxyName, err);
  } else {
    xl->Info("[%s] start proxy success", m.ProxyName);
  }
}

// Obtains a connection, announces this session's runID on it, then waits for the server to name
// the proxy it is meant for. These messages go directly over workConn, not through the control
// stream's crypto reader and writer. Until the hand-over to the manager this method is responsible
// for the connection, so each failure after Connect closes it.
asio::awaitable<void> Control::handleReqWorkConn() {
  auto self = shared_from_this();
  auto wc = co_await cm->Connect();
  if (!wc) {
    xl->Warn("start new connection to server error: %v", wc.error());
    co_return;
  }
  ConnPtr workConn = *wc;
  msg::NewWorkConn nwc;
  nwc.RunID = runID;
  (void)authSetter->SetNewWorkConn(nwc);
  msg::Message out = nwc;
  Error werr = co_await msg::WriteMsg(*workConn, out);
  if (werr) {
    xl->Warn("work connection write to server error: %v", werr);
    workConn->Close();
    co_return;
  }
  msg::StartWorkConn start;
  Error rerr = co_await msg::ReadMsgInto(*workConn, start);
  if (rerr) {
    xl->Trace("work connection closed before response StartWorkConn message: %v", rerr);
    workConn->Close();
    co_return;
  }
  if (!start.Error.empty()) {
    xl->Error("StartWorkConn contains error: %s", start.Error);
    workConn->Close();
    co_return;
  }
  pm->HandleWorkConn(start.ProxyName, workConn, start);
}

// The proxies close first, while the writer still runs, so their messages can go out during the
// grace period. Closing conn then ends the reader and so starts the worker's teardown, which this
// method does not wait for; Join does. The worker closes the manager again, so pm->Close must
// allow repetition.
asio::awaitable<Error> Control::GracefulClose(Duration grace) {
  auto self = shared_from_this();
  co_await pm->Close();
  if (grace > Duration::zero()) {
    asio::steady_timer timer(ex_, grace);
    // as_tuple delivers a cancelled wait as an error code instead of an exception, so the closing
    // steps below still run.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  conn->Close();
  (void)cm->Close();
  co_return Error();
}

}  // namespace kiv::client
