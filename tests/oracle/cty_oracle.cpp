#include "cty_oracle.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace oracle {
namespace {

void writeAll(int fd, const std::string& data) {
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("cty oracle: write: ") + std::strerror(errno));
    done += size_t(n);
  }
}

std::string readExactly(int fd, size_t size) {
  std::string out(size, '\0');
  for (size_t done = 0; done < size;) {
    ssize_t n = ::read(fd, out.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cty oracle: it stopped answering (see its message above)");
    done += size_t(n);
  }
  return out;
}

void putU32(std::string& out, size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out += char((n >> shift) & 0xff);
}

uint32_t getU32(int fd) {
  std::string b = readExactly(fd, 4);
  return uint32_t(uint8_t(b[0])) << 24 | uint32_t(uint8_t(b[1])) << 16 | uint32_t(uint8_t(b[2])) << 8 |
         uint32_t(uint8_t(b[3]));
}

void describe(const Value& v, const Type& t, std::string& out) {
  if (v.IsNull()) {
    out += 'n';
    return;
  }
  if (v.IsUnknown()) {
    out += 'u';
    return;
  }
  auto counted = [&](const std::string& s) {
    out += std::to_string(s.size()) + ':';
    out += s;
  };
  switch (t.kind()) {
    case Type::Kind::Bool: out += v.AsBool() ? 'T' : 'F'; return;
    case Type::Kind::String:
      out += 's';
      counted(v.AsString());
      return;
    case Type::Kind::Number:
      switch (v.numberForm()) {
        case framework::NumberForm::Int: out += 'i' + std::to_string(v.AsInt()) + ';'; return;
        case framework::NumberForm::Float: {
          double d = v.AsFloat();
          uint64_t bits;
          std::memcpy(&bits, &d, 8);
          char hex[20];
          std::snprintf(hex, sizeof hex, "%016" PRIx64, bits);
          out += 'f' + std::string(hex) + ';';
          return;
        }
        case framework::NumberForm::Text: out += 'x' + v.raw() + ';'; return;
      }
      return;
    case Type::Kind::List:
      out += 'l' + std::to_string(v.items().size()) + ':';
      for (const auto& e : v.items()) describe(e, t.elem(), out);
      return;
    case Type::Kind::Map:
      out += 'm' + std::to_string(v.items().size()) + ':';
      for (size_t i = 0; i < v.items().size(); ++i) {
        counted(v.keys()[i]);
        describe(v.items()[i], t.elem(), out);
      }
      return;
    case Type::Kind::Object:
      out += 'o' + std::to_string(t.attrCount()) + ':';
      for (size_t i = 0; i < t.attrCount(); ++i) {
        counted(t.attrName(i));
        describe(i < v.items().size() ? v.items()[i] : Value::Null(), t.attrType(i), out);
      }
      return;
  }
}

}  // namespace

CtyOracle::CtyOracle() {
  const char* path = std::getenv("QUILLBAY_CTY_ORACLE");
  std::string program = path && *path ? path : QB_CTY_ORACLE;
  // A write to an oracle that has died fails with EPIPE instead of ending the test program.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("cty oracle: pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char* argv[] = {program.data(), nullptr};
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cty oracle: cannot start " + program + ": " + std::strerror(rc));
  }
}

CtyOracle::~CtyOracle() {
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
  if (pid_ > 0) {
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

std::vector<std::string> CtyOracle::Call(char op, const std::vector<std::string>& fields) {
  std::string req(1, op);
  putU32(req, fields.size());
  for (const auto& f : fields) {
    putU32(req, f.size());
    req += f;
  }
  writeAll(to_, req);
  std::vector<std::string> answer(getU32(from_));
  for (auto& f : answer) f = readExactly(from_, getU32(from_));
  return answer;
}

std::string Describe(const Value& v, const Type& t) {
  std::string out;
  describe(v, t, out);
  return out;
}

Verdict JudgeDecode(CtyOracle& o, std::string_view format, const Type& t, std::string_view input) {
  Value v;
  std::string err;
  bool ok = format == "json" ? framework::DecodeJSON(input, t, v, err) : framework::DecodeMsgpack(input, t, v, err);
  auto a = o.Call('D', {std::string(format), t.JSON(), std::string(input), ok ? "ok" : "refused",
                        ok ? Describe(v, t) : std::string()});
  if (a.size() != 2) throw std::runtime_error("cty oracle: a decode answer of " + std::to_string(a.size()) + " fields");
  if (!ok) a[1] = "the C++ says: " + err + ". " + a[1];
  return {a[0], a[1]};
}

EncodeVerdict JudgeEncode(CtyOracle& o, const Value& v, const Type& t) {
  std::string json, err;
  bool jsonOK = framework::EncodeJSON(v, t, json, err);
  auto a = o.Call(
      'E', {t.JSON(), Describe(v, t), framework::EncodeMsgpack(v, t), jsonOK ? "ok" : "refused", jsonOK ? json : err});
  if (a.size() != 5)
    throw std::runtime_error("cty oracle: an encode answer of " + std::to_string(a.size()) + " fields");
  return {a[0], a[1], a[2], a[3], a[4]};
}

}  // namespace oracle
