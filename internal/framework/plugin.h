// Serving the plugin protocol to Terraform (or OpenTofu): the go-plugin handshake, AutoMTLS, the
// unix socket, the provider service and the controller, stdio, broker and health services.
#pragma once

#include <string>

#include "base/error.h"
#include "framework/resource.h"

namespace framework {

struct ServeOptions {
  // The provider address, such as registry.terraform.io/quillbay/quillbay.
  std::string Address;
  // Serve without TLS, print the TF_REATTACH_PROVIDERS line and run until interrupted.
  bool Debug = false;
};

// Serves until Terraform shuts the plugin down (or, in debug mode, until interrupted), then lets
// the requests in flight finish and ends the process with status 0: once serving, it never
// returns. Returns an error when serving cannot start.
base::Error Serve(ProviderFactory factory, const ServeOptions& opts);

}  // namespace framework
