// A small program that the code-signing and bundle tests copy, sign and run.
//
//   orvo_platform_probe connect <socket path>   connects to a SOCK_SEQPACKET
//       listener, then waits until the other end closes: a peer to check
//   orvo_platform_probe signing-info            prints its own signing
//       information: "<identifier> <team>", "<identifier> -" or "none"
//   orvo_platform_probe bundle-id               prints its bundle identifier
//       or "none"
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "orvo/platform/bundle/bundle.hpp"
#include "orvo/platform/codesign/codesign.hpp"

namespace {

int connectAndWait(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return 2;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 3;
  char byte;
  while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  return 0;
}

int printSigningInfo() {
  const auto info = orvo::platform::codesign::signingInfoOfSelf();
  if (!info) {
    std::puts("none");
  } else {
    std::printf("%s %s\n", info->identifier.c_str(),
                info->teamIdentifier ? info->teamIdentifier->c_str() : "-");
  }
  return 0;
}

int printBundleIdentifier() {
  const auto& identifier = orvo::platform::bundle::Bundle::main().bundleIdentifier;
  std::puts(identifier ? identifier->c_str() : "none");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "connect" && argc == 3) return connectAndWait(argv[2]);
  if (mode == "signing-info") return printSigningInfo();
  if (mode == "bundle-id") return printBundleIdentifier();
  std::fputs("usage: orvo_platform_probe connect <socket> | signing-info | bundle-id\n", stderr);
  return 64;
}
