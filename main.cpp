// terraform-provider-quillbay: started by Terraform (or OpenTofu), it serves the plugin protocol
// until Terraform ends it.
#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "framework/plugin.h"
#include "provider/provider.h"
#include "quillbay/build_settings.h"

namespace {

const char* kUsage =
    "Usage of terraform-provider-quillbay:\n"
    "  -debug\n"
    "    \trun the provider with support for debuggers: print TF_REATTACH_PROVIDERS and serve until interrupted\n";

// Go's flag package reads true and false in these forms.
bool parseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return out = true, true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return out = false, true;
  return false;
}

// A failure to serve is the plugin's one log line: the message with the time, then exit 1.
[[noreturn]] void fatal(const std::string& msg) {
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", std::localtime(&now));
  std::fprintf(stderr, "%s %s\n", stamp, msg.c_str());
  std::exit(1);
}

// The plugin holds the API key. Outside -debug it leaves no core dump (where the key would be
// found) and, on Linux, is not dumpable: other processes of the same user cannot attach to it or
// read its memory. A debugger needs both, so -debug keeps them.
void keepMemoryPrivate() {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
#ifdef __linux__
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  bool debug = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string_view name = arg.substr(0, arg.find('='));
    if (name == "h" || name == "help") {
      std::fputs(kUsage, stderr);
      return 0;
    }
    if (name != "debug") {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n%s", int(name.size()), name.data(), kUsage);
      return 2;
    }
    if (arg.find('=') == std::string_view::npos) {
      debug = true;
    } else if (!parseBool(arg.substr(arg.find('=') + 1), debug)) {
      std::fprintf(stderr, "invalid boolean value \"%.*s\" for -debug: parse error\n%s",
                   int(arg.size() - arg.find('=') - 1), arg.data() + arg.find('=') + 1, kUsage);
      return 2;
    }
  }

  if (!debug) keepMemoryPrivate();

  std::string address = std::string(settings::kRegistryHost) + "/" + std::string(settings::kNamespace) + "/quillbay";
  base::Error err = framework::Serve(provider::New(std::string(settings::kVersion)), {address, debug});
  if (err) fatal(err.Text());
  return 0;
}
