#include "client/http/tunnel.h"

#include <cstring>
#include <memory>

#include "client/http/wire.h"
#include "client/proxy.h"

namespace client::http {
namespace {

namespace asio = boost::asio;

std::string socksReplyText(unsigned char code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown code: " + std::to_string(code);
  }
}

}  // namespace

base::Error ConnectTunnel(Stream& s, Deadline& d, const URL& target, const URL& proxy) {
  std::string auth = BasicAuthorization(proxy.userinfo);
  std::string req = WriteConnectHead(target.Address(), auth);
  Wipe(auth);
  size_t written = 0;
  error_code ec = s.WriteAll(d, {asio::buffer(req), asio::const_buffer()}, &written);
  Wipe(req);
  if (ec) return base::NewError(d.Or("proxyconnect tcp: write: " + ErrorText(ec)));
  // The answer to a CONNECT has no body, whatever its headers say; it is read up to its end and
  // no further, so that nothing of what the tunnel carries is taken for it.
  std::string buffered;
  constexpr size_t kRead = size_t(64) * 1024;
  std::unique_ptr<char[]> chunk(new char[kRead]);
  ResponseHead head;
  for (;;) {
    base::Error err = ReadHead(buffered, true, &head);
    if (IsHeadTooLong(err)) return err;
    if (err) return base::NewError(d.Or("proxyconnect tcp: " + err.Text()));
    if (head.size != 0) break;
    size_t n = 0;
    ec = s.ReadSome(d, chunk.get(), kRead, &n);
    buffered.append(chunk.get(), n);
    if (ec) {
      if (ec == asio::error::eof && !buffered.empty()) return base::NewError(d.Or("proxyconnect tcp: unexpected EOF"));
      return base::NewError(d.Or("proxyconnect tcp: " + ErrorText(ec)));
    }
  }
  if (head.status != 200) return base::NewError(head.reason.empty() ? "unknown status code" : head.reason);
  if (buffered.size() != head.size)
    return base::NewError("proxyconnect tcp: the proxy sent data before the tunnel was used");
  return base::Error();
}

base::Error SocksConnect(Stream& s, Deadline& d, const URL& target, const URL& proxy) {
  error_code ignored;
  auto remote = s.socket().remote_endpoint(ignored);
  const std::string where = "socks connect tcp " + AddressText(remote.address(), std::to_string(remote.port())) + "->" +
                            target.Address() + ": ";
  auto fail = [&](const std::string& why) { return base::NewError(where + why); };
  auto send = [&](const std::string& bytes) {
    size_t n = 0;
    error_code ec = s.WriteAll(d, {asio::buffer(bytes), asio::const_buffer()}, &n);
    return ec ? base::NewError(d.Or(where + "write tcp: " + ErrorText(ec))) : base::Error();
  };
  auto receive = [&](size_t n, std::string* out) {
    out->assign(n, '\0');
    size_t got = 0;
    error_code ec = s.ReadFull(d, out->data(), n, &got);
    if (!ec) return base::Error();
    if (ec == asio::error::eof) return fail(got == 0 ? "EOF" : "unexpected EOF");
    return base::NewError(d.Or(where + ErrorText(ec)));
  };

  const bool withPassword = !proxy.userinfo.empty();
  std::string user, password;
  if (withPassword) {
    size_t colon = proxy.userinfo.find(':');
    user = Unescape(proxy.userinfo.substr(0, colon)).first;
    if (colon != std::string::npos) password = Unescape(proxy.userinfo.substr(colon + 1)).first;
  }
  struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { Wipe(s); }
  } wipePassword{password};
  const int portNumber = target.PortNumber();
  if (portNumber < 1) return fail("port number out of range " + target.EffectivePort());

  // Greeting: the methods offered, no authentication and perhaps a password.
  if (auto err = send(withPassword ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3))) return err;
  std::string in;
  if (auto err = receive(2, &in)) return err;
  if (in[0] != 5) return fail("unexpected protocol version " + std::to_string((unsigned char)in[0]));
  const auto method = (unsigned char)in[1];
  if (method == 0xff) return fail("no acceptable authentication methods");
  if (withPassword && method == 2) {
    if (user.empty() || user.size() > 255 || password.empty() || password.size() > 255)
      return fail("invalid username/password");
    std::string auth = std::string(1, '\x01') + char(user.size()) + user + char(password.size()) + password;
    base::Error sent = send(auth);
    Wipe(auth);
    if (sent) return sent;
    if (auto err = receive(2, &in)) return err;
    if (in[0] != 1) return fail("invalid username/password version");
    if (in[1] != 0) return fail("username/password authentication failed");
  } else if (method != 0) {
    // A method we did not offer: going on without it would speak a protocol the proxy does not
    // expect. (Go goes on when it offered no password.)
    return fail("unsupported authentication method " + std::to_string(method));
  }

  // CONNECT to the name (or address) and port.
  std::string req("\x05\x01\x00", 3);
  if (auto ip = ParseIP(target.host)) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip->data(), kMapped, 12) == 0) {
      req += '\x01';
      req.append(reinterpret_cast<const char*>(ip->data()) + 12, 4);
    } else {
      req += '\x04';
      req.append(reinterpret_cast<const char*>(ip->data()), 16);
    }
  } else {
    if (target.host.size() > 255) return fail("FQDN too long");
    req += '\x03';
    req += char(target.host.size());
    req += target.host;
  }
  req += char(portNumber >> 8);
  req += char(portNumber & 0xff);
  if (auto err = send(req)) return err;
  if (auto err = receive(4, &in)) return err;
  if (in[0] != 5) return fail("unexpected protocol version " + std::to_string((unsigned char)in[0]));
  if (in[1] != 0) return fail("unknown error " + socksReplyText((unsigned char)in[1]));
  if (in[2] != 0) return fail("non-zero reserved field");
  size_t rest = 2;
  switch ((unsigned char)in[3]) {
    case 1: rest += 4; break;
    case 4: rest += 16; break;
    case 3: {
      if (auto err = receive(1, &in)) return err;
      rest += (unsigned char)in[0];
      break;
    }
    default: return fail("unknown address type " + std::to_string((unsigned char)in[3]));
  }
  // The address the proxy bound is of no use here.
  return receive(rest, &in);
}

}  // namespace client::http
