// libcurl, loaded when the first API call needs it rather than when the plugin starts.
//
// Linking libcurl brings some thirty shared libraries (GnuTLS, Kerberos, LDAP, libssh2...) whose
// loading and constructors cost a process about 18 ms and 4 MB before main runs. Terraform starts
// the plugin several times per run, and most of those processes (schema, validate) never call the
// API, so the library is opened only then.
#pragma once

#include <curl/curl.h>

#include <string>

namespace client::curl {

struct Lib {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
};

// The library, opened and initialised once per process; nullptr when it cannot be loaded, with
// the reason in *why.
const Lib* Load(std::string* why = nullptr);

}  // namespace client::curl
