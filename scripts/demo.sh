#!/usr/bin/env bash
# Runs the demo against the reference peers.
set -euo pipefail
build=${1:-build}
exec "$build/examples/demo_platform"
