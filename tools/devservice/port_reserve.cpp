#include "port_reserve.h"

#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/format.h"
#include "base/platform/platform.h"

namespace devservice {

namespace {

constexpr uint16_t kFirst = 20000;
constexpr uint16_t kLast = 32767;

// The locks of the ports this process has reserved, held until it ends, and the generator of
// where a search starts; both under `mu`.
std::mutex mu;
std::vector<vorlo::platform::FileLock>& Held() {
  static auto* held = new std::vector<vorlo::platform::FileLock>();
  return *held;
}
std::mt19937& Rng() {
  static std::mt19937 rng{std::random_device{}()};
  return rng;
}

// The folder of the lock files, or "" when there is none to use.
const std::string& LockDir() {
  static const std::string dir = [] {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return std::string();
    std::string path = (tmp / "vorlo-ports").string();
    if (vorlo::platform::MakePrivateDir(path)) return std::string();
    return path;
  }();
  return dir;
}

bool Bindable(const boost::asio::ip::address& ip, uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acc(io);
  boost::system::error_code ec;
  const boost::asio::ip::tcp::endpoint ep(ip, port);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.bind(ep, ec);
  return !ec;
}

}  // namespace

vorlo::Result<uint16_t> ReserveTcpPort(std::string_view host) {
  const std::string h = host.empty() ? std::string("0.0.0.0") : std::string(host);
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(h, ec);
  if (ec) return vorlo::Errorf("reserve a port on %s: invalid address", h);
  const uint32_t span = kLast - kFirst + 1;
  uint32_t start;
  {
    std::lock_guard l(mu);
    start = Rng()() % span;
  }
  const std::string& dir = LockDir();
  for (uint32_t i = 0; i < span; i++) {
    const auto port = static_cast<uint16_t>(kFirst + (start + i) % span);
    vorlo::platform::FileLock lock;
    if (!dir.empty()) {
      auto taken = vorlo::platform::LockFile(dir + "/" + std::to_string(port));
      if (!taken) continue;  // held by another process, or already by this one
      lock = std::move(*taken);
    }
    if (!Bindable(ip, port)) continue;
    if (lock.Held()) {
      std::lock_guard l(mu);
      Held().push_back(std::move(lock));
    }
    return port;
  }
  return vorlo::Errorf("reserve a port on %s: none free in %d-%d", h, int(kFirst), int(kLast));
}

}  // namespace devservice
