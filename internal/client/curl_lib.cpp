/*
 * Opens libcurl at run time, looks up each function of the Lib table by name and initialises the
 * library, all within the first call of Load. The outcome, good or bad, is kept for the life of
 * the process, so a failed load is not tried again. Callers get the table only when every symbol
 * was found and curl_global_init succeeded; otherwise they get the reason as text.
 */
#include "client/curl_lib.h"

#include <dlfcn.h>

#include <mutex>

namespace client::curl {
namespace {

struct Loaded {
  Lib lib{};
  bool ok = false;
  std::string why;
};

template <class F>
bool resolve(void* handle, const char* name, F& out, std::string& why) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  // Only the first failure is recorded, because later ones find why already filled.
  if (out == nullptr && why.empty()) why = std::string("libcurl has no ") + name;
  return out != nullptr;
}

Loaded open() {
  Loaded l;
  // Debian's libcurl4 (the OpenSSL build), the library the plugin is built against.
  void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    // dlerror clears its message when read, so it is called once and the pointer kept for the null
    // test.
    const char* e = dlerror();
    l.why = std::string("cannot load libcurl (install the libcurl4 package): ") + (e ? e : "unknown error");
    return l;
  }
  Lib& x = l.lib;
  std::string& why = l.why;
  // The single & does not short-circuit, so every field is assigned, null where the symbol is
  // missing. Operand order is unspecified, so with several missing names any of them may be the
  // one reported.
  bool ok =
      resolve(h, "curl_global_init", x.global_init, why) & resolve(h, "curl_easy_init", x.easy_init, why) &
      resolve(h, "curl_easy_cleanup", x.easy_cleanup, why) & resolve(h, "curl_easy_reset", x.easy_reset, why) &
      resolve(h, "curl_easy_setopt", x.easy_setopt, why) & resolve(h, "curl_easy_getinfo", x.easy_getinfo, why) &
      resolve(h, "curl_easy_strerror", x.easy_strerror, why) & resolve(h, "curl_free", x.free, why) &
      resolve(h, "curl_multi_init", x.multi_init, why) & resolve(h, "curl_multi_cleanup", x.multi_cleanup, why) &
      resolve(h, "curl_multi_add_handle", x.multi_add_handle, why) &
      resolve(h, "curl_multi_remove_handle", x.multi_remove_handle, why) &
      resolve(h, "curl_multi_perform", x.multi_perform, why) & resolve(h, "curl_multi_poll", x.multi_poll, why) &
      resolve(h, "curl_multi_wakeup", x.multi_wakeup, why) &
      resolve(h, "curl_multi_info_read", x.multi_info_read, why) &
      resolve(h, "curl_multi_strerror", x.multi_strerror, why) & resolve(h, "curl_share_init", x.share_init, why) &
      resolve(h, "curl_share_cleanup", x.share_cleanup, why) & resolve(h, "curl_share_setopt", x.share_setopt, why) &
      resolve(h, "curl_slist_append", x.slist_append, why) & resolve(h, "curl_slist_free_all", x.slist_free_all, why) &
      resolve(h, "curl_url", x.url, why) & resolve(h, "curl_url_cleanup", x.url_cleanup, why) &
      resolve(h, "curl_url_get", x.url_get, why) & resolve(h, "curl_url_set", x.url_set, why);
  if (!ok) return l;
  if (CURLcode rc = x.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    l.why = std::string("cannot initialise libcurl: ") + x.easy_strerror(rc);
    return l;
  }
  l.ok = true;
  return l;
}

}  // namespace

// Threads that arrive during the first call wait for the static's initialisation, so open runs
// once. *why is left untouched on success.
const Lib* Load(std::string* why) {
  // Opened once and never closed or destroyed: every thread of the process shares it, and
  // clients still held while the process exits may use it to the end.
  static const Loaded* const loaded = new Loaded(open());
  if (!loaded->ok) {
    if (why) *why = loaded->why;
    return nullptr;
  }
  return &loaded->lib;
}

}  // namespace client::curl
