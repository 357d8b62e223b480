#!/usr/bin/env bash
# Installs the Debian packages the agent builds and tests with. Idempotent: when every
# package is already present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler libnghttp2-dev
  libzookeeper-mt-dev zookeeper
  prometheus-cpp-dev libcpp-httplib-dev nlohmann-json3-dev
  libre2-dev libpcre2-dev uuid-dev libfmt-dev libgoogle-perftools-dev
  libcurl4-openssl-dev zlib1g-dev
  # Asio and Beast (header-only) for the local API's HTTP server.
  libboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # The independent gRPC server of the interoperation tests.
  python3-grpcio
  netcat-openbsd
  # The programs the collectors run: ss (iproute2), pgrep (procps), du
  # (coreutils), bash, under which their pipelines run, and curl, the
  # reachability check of the download address.
  iproute2 procps coreutils bash curl
  # The browser the status page's test loads "/status" in.
  chromium
  # The CPU hogs of scripts/stress-test.sh.
  stress-ng
  # The Debian package's checker, run by its test (tests/packaging).
  lintian
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
